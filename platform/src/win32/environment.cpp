/*
 * Reads environment variables, the process id and the temporary directory through the
 * wide-character Win32 API. Values are fetched as UTF-16 by env_wide. env_var converts them with
 * win32::narrow, while env_path keeps the wide text and uses narrow only to reject values that
 * cannot be converted.
 */
#include "platform/environment.hpp"

#include <thread>

#include "wide.hpp"

namespace kobrethun::platform {

namespace {

// The raw UTF-16 value; absent when unset.
std::optional<std::wstring> env_wide(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero means either unset or set to empty; the last error, cleared before the call, tells the
    // two apart, and an empty value gives an empty string.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      return std::wstring();
    }
    // For example, with 256 slots a 300-character value returns 301, so the buffer grows to 301
    // and the next call returns 300.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// Windows 11 and Server 2022 have GetTempPath2W; older systems only GetTempPathW.
GetTempPath2WFn find_get_temp_path2() {
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    if (HMODULE h = ::GetModuleHandleW(module)) {
      if (FARPROC f = ::GetProcAddress(h, "GetTempPath2W"))
        return reinterpret_cast<GetTempPath2WFn>(reinterpret_cast<void*>(f));
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const auto value = env_wide(name);
  if (!value)
    return std::nullopt;
  return win32::narrow(*value);
}

std::optional<std::filesystem::path> env_path(std::string_view name) {
  auto value = env_wide(name);
  // A value narrow cannot convert gives no path, just as env_var gives no string for it.
  if (!value || !win32::narrow(*value))
    return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::filesystem::path temp_directory() {
  // Looked up once per process; initialisation of the static is thread-safe.
  static const GetTempPath2WFn get_temp_path2 = find_get_temp_path2();
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n =
      get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : ::GetTempPathW(MAX_PATH + 1, buffer);
  // On failure (0) or a needed size above the buffer, the system temporary folder is used instead.
  if (n == 0 || n > MAX_PATH)
    return std::filesystem::path(L"C:\\Windows\\Temp\\");
  return std::filesystem::path(std::wstring(buffer, n));
}

void sleep_for(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace kobrethun::platform
