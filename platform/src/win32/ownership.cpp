/*
 * Finds the current user's SID, builds security descriptors from SDDL with that SID filled in, and
 * checks a handle's owner against it. Memory the system hands back for LocalFree is held by
 * LocalPointer. The SID is copied into a vector so that it outlives the token buffer.
 */
#include "ownership.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/unique_handle.hpp"
#include "wide.hpp"

namespace kobrethun::platform::win32 {

std::expected<std::vector<unsigned char>, std::error_code> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(last_error());
  UniqueHandle token(raw);
  // This first call only asks for the size and is expected to fail, so its result is not checked.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_error());
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // `sid` points into `buffer`, so it is copied out before `buffer` goes away.
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid))
    return std::unexpected(last_error());
  return copy;
}

std::expected<LocalPointer, std::error_code> user_descriptor(PSID user, std::wstring_view sddl) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text))
    return std::unexpected(last_error());
  // Owns the SID string so that it is freed on every return.
  const LocalPointer sid_text(text);
  std::wstring filled(sddl);
  const std::wstring_view key = L"{sid}", sid(text);
  // Every "{sid}" is replaced, and the search resumes after the inserted text, so the SID itself
  // is never rescanned.
  for (auto at = filled.find(key); at != std::wstring::npos; at = filled.find(key, at + sid.size()))
    filled.replace(at, key.size(), sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(filled.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return std::unexpected(last_error());
  return LocalPointer(sd);
}

std::expected<bool, std::error_code> owned_by(HANDLE handle, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &sd);
  if (got != ERROR_SUCCESS)
    return std::unexpected(std::error_code(static_cast<int>(got), std::system_category()));
  // Frees the descriptor that holds `owner` only after the return expression has used it.
  const LocalPointer sd_owner(sd);
  // A descriptor with no owner counts as not owned.
  return owner != nullptr && ::EqualSid(owner, user);
}

}  // namespace kobrethun::platform::win32
