#include "platform/private_directory.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <string_view>

#include "ownership.hpp"
#include "platform/unique_handle.hpp"
#include "wide.hpp"

namespace kobrethun::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::LocalPointer;
using win32::UniqueHandle;

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Rights that let a holder add, remove or replace entries, or take the directory over.
constexpr ACCESS_MASK WRITE_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user, or a principal that can do anything on the machine anyway.
bool trusted_owner(PSID owner, PSID user) {
  return ::EqualSid(owner, user) || is_well_known(owner, WinLocalSystemSid) ||
         is_well_known(owner, WinBuiltinAdministratorsSid);
}

// Besides those who may own it, only OWNER RIGHTS, which stands for the owner, may write.
bool trusted_writer(PSID sid, PSID user) {
  return trusted_owner(sid, user) || is_well_known(sid, WinCreatorOwnerRightsSid);
}

// An access control list that lets others write makes the directory no longer ours alone.
bool open_to_others(const ACL* dacl, PSID user) {
  if (dacl == nullptr)
    return true;  // a null DACL grants everyone everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &raw))
      return true;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;  // applies to children only, not to the directory itself
    if (header->AceType == ACCESS_DENIED_ACE_TYPE)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      return true;  // object and callback grants are not ours to interpret
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if ((ace->Mask & WRITE_RIGHTS) != 0 && !trusted_writer(sid, user))
      return true;
  }
  return false;
}

// A protected DACL that grants the user full control, inherited by what is made inside, and the
// user as owner (an elevated token would make the Administrators group the owner). SYSTEM and the
// Administrators group keep full control as they have in a user profile: services acting as
// SYSTEM (WSL's disk operations, backup, antivirus) and an administrator cleaning up need it, and
// they can do anything on the machine anyway. Nobody else gets anything.
constexpr std::wstring_view PRIVATE_SDDL =
    L"O:{sid}D:P(A;OICI;FA;;;{sid})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Puts the private DACL, protected from inheritance, on a directory already judged to be the
// user's, exactly as given: SetSecurityInfo merges in what the parent folder hands down, and Wine's
// does so even into a protected list.
std::expected<void, std::error_code> make_private(HANDLE dir, PSECURITY_DESCRIPTOR descriptor) {
  if (!::SetKernelObjectSecurity(dir, DACL_SECURITY_INFORMATION, descriptor))
    return std::unexpected(last_error());
  return {};
}

// Opened without following a reparse point, so a junction or link is seen as itself.
UniqueHandle open_itself(const fs::path& path, DWORD access) {
  return UniqueHandle(::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// What the handle names, as itself.
enum class Kind { Directory, File, Link };

std::expected<Kind, std::error_code> kind_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info))
    return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Kind::Link;  // a junction or link, whatever it stands in for
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Directory : Kind::File;
}

std::expected<void, std::error_code> create_directory(const fs::path& dir,
                                                      PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &sa))
    return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_private_directory(const fs::path& dir) {
  auto user = win32::current_user_sid();
  if (!user)
    return std::unexpected(user.error());
  auto descriptor = win32::user_descriptor(user->data(), PRIVATE_SDDL);
  if (!descriptor)
    return std::unexpected(descriptor.error());
  return create_directory(dir, descriptor->get());
}

std::expected<void, PrivateDirectoryError> ensure_private_directory(const fs::path& dir,
                                                                    ExistingDirectory existing) {
  const auto fail = [](PrivateDirectoryProblem problem, std::error_code ec = {}) {
    return std::unexpected(PrivateDirectoryError{problem, ec});
  };
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return fail(PrivateDirectoryProblem::CannotCreate, ec);
  }
  auto user = win32::current_user_sid();
  if (!user)
    return fail(PrivateDirectoryProblem::CannotCreate, user.error());
  const PSID user_sid = user->data();
  auto descriptor = win32::user_descriptor(user_sid, PRIVATE_SDDL);
  if (!descriptor)
    return fail(PrivateDirectoryProblem::CannotCreate, descriptor.error());
  const auto created = create_directory(dir, descriptor->get());
  if (created)
    return {};
  if (created.error().value() != ERROR_ALREADY_EXISTS)
    return fail(PrivateDirectoryProblem::CannotCreate, created.error());

  // Someone may have been first: what is there must be ours and closed to others.
  const DWORD access = existing == ExistingDirectory::MakePrivate ? WRITE_DAC : 0;
  const UniqueHandle handle = open_itself(dir, READ_CONTROL | FILE_READ_ATTRIBUTES | access);
  if (!handle)
    return fail(PrivateDirectoryProblem::CannotCreate, last_error());
  const auto kind = kind_of(handle.get());
  if (!kind)
    return fail(PrivateDirectoryProblem::CannotCreate, kind.error());
  if (*kind != Kind::Directory)
    return fail(PrivateDirectoryProblem::NotADirectory);

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = ::GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS)
    return fail(PrivateDirectoryProblem::CannotCreate,
                std::error_code(static_cast<int>(got), std::system_category()));
  const LocalPointer sd_owner(sd);
  if (owner == nullptr || !::EqualSid(owner, user_sid))
    return fail(PrivateDirectoryProblem::ForeignOwner);
  if (existing == ExistingDirectory::MakePrivate) {
    if (auto made = make_private(handle.get(), descriptor->get()); !made)
      return fail(PrivateDirectoryProblem::CannotMakePrivate, made.error());
    return {};
  }
  if (open_to_others(dacl, user_sid))
    return fail(PrivateDirectoryProblem::OpenToOthers);
  return {};
}

namespace {

// Whether `path` itself (no link or junction) is of `kind` and `accepts` takes its owner and
// DACL, given the current user.
template <class Accepts>
bool judged_entry(const fs::path& path, Kind kind, Accepts accepts) {
  const UniqueHandle handle = open_itself(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!handle)
    return false;
  const auto found = kind_of(handle.get());
  auto user = win32::current_user_sid();
  if (!found || *found != kind || !user)
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const LocalPointer sd_owner(sd);
  return owner != nullptr && accepts(owner, dacl, user->data());
}

}  // namespace

bool is_own_directory(const fs::path& path) {
  return judged_entry(path, Kind::Directory, [](PSID owner, const ACL*, PSID user) {
    return ::EqualSid(owner, user) != FALSE;
  });
}

bool is_trusted_directory(const fs::path& path) {
  return judged_entry(path, Kind::Directory, [](PSID owner, const ACL* dacl, PSID user) {
    return trusted_owner(owner, user) && !open_to_others(dacl, user);
  });
}

bool is_trusted_file(const fs::path& path) {
  return judged_entry(path, Kind::File,
                      [](PSID owner, const ACL*, PSID user) { return trusted_owner(owner, user); });
}

}  // namespace kobrethun::platform
