#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <system_error>
#include <vector>

namespace kobrethun::platform::win32 {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPointer = std::unique_ptr<void, LocalFreer>;

// The SID of the user this process runs as, copied out of the token.
std::expected<std::vector<unsigned char>, std::error_code> current_user_sid();

// A security descriptor from SDDL, "{sid}" in `sddl` standing for the user's SID.
std::expected<LocalPointer, std::error_code> user_descriptor(PSID user, std::wstring_view sddl);

// Whether the file or directory behind `handle` (opened with READ_CONTROL) is owned by `user`.
std::expected<bool, std::error_code> owned_by(HANDLE handle, PSID user);

}  // namespace kobrethun::platform::win32
