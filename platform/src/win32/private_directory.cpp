#include "platform/private_directory.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "wide.hpp"

namespace kobrethun::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::UniqueHandle;

namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The SID of the user this process runs as, copied out of the token.
std::expected<std::vector<unsigned char>, std::error_code> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(last_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_error());
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid))
    return std::unexpected(last_error());
  return copy;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Rights that let a holder add, remove or replace entries, or take the directory over.
constexpr ACCESS_MASK WRITE_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Besides the user, only principals that can do anything on the machine anyway may write.
bool trusted_writer(PSID sid, PSID user) {
  return ::EqualSid(sid, user) || is_well_known(sid, WinLocalSystemSid) ||
         is_well_known(sid, WinBuiltinAdministratorsSid) ||
         is_well_known(sid, WinCreatorOwnerRightsSid);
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

// A protected DACL that grants the user alone full control, inherited by what is made inside,
// and the user as owner (an elevated token would make the Administrators group the owner).
std::expected<std::unique_ptr<void, LocalFreer>, std::error_code> private_descriptor(PSID user) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text))
    return std::unexpected(last_error());
  const std::unique_ptr<void, LocalFreer> sid_text(text);
  const std::wstring sddl = L"O:" + std::wstring(text) + L"D:P(A;OICI;FA;;;" + text + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return std::unexpected(last_error());
  return std::unique_ptr<void, LocalFreer>(sd);
}

}  // namespace

std::expected<void, PrivateDirectoryError> ensure_private_directory(const fs::path& dir) {
  const auto fail = [](PrivateDirectoryProblem problem, std::error_code ec = {}) {
    return std::unexpected(PrivateDirectoryError{problem, ec});
  };
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return fail(PrivateDirectoryProblem::CannotCreate, ec);
  }
  auto user = current_user_sid();
  if (!user)
    return fail(PrivateDirectoryProblem::CannotCreate, user.error());
  const PSID user_sid = user->data();
  auto descriptor = private_descriptor(user_sid);
  if (!descriptor)
    return fail(PrivateDirectoryProblem::CannotCreate, descriptor.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor->get(), FALSE};
  if (::CreateDirectoryW(dir.c_str(), &sa))
    return {};
  if (::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(PrivateDirectoryProblem::CannotCreate, last_error());

  // Someone may have been first: what is there must be ours and closed to others. Opened without
  // following a reparse point, so a junction or link is seen as itself.
  UniqueHandle handle(
      ::CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid())
    return fail(PrivateDirectoryProblem::CannotCreate, last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info))
    return fail(PrivateDirectoryProblem::CannotCreate, last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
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
  const std::unique_ptr<void, LocalFreer> sd_owner(sd);
  if (owner == nullptr || !::EqualSid(owner, user_sid))
    return fail(PrivateDirectoryProblem::ForeignOwner);
  if (open_to_others(dacl, user_sid))
    return fail(PrivateDirectoryProblem::OpenToOthers);
  return {};
}

}  // namespace kobrethun::platform
