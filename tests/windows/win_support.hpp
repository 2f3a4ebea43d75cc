#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scratch_dir.hpp"

namespace kobrethun::testing {

// The test programs' own folder; the helper child and the stand-ins are found from it.
inline std::filesystem::path program_dir() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

inline std::filesystem::path child_exe() {
  return program_dir() / L"win-test-child.exe";
}

inline std::filesystem::path stand_in_dir() {
  return program_dir().parent_path().parent_path() / L"simhost" / L"bin";
}

// What a standard handle is: "none", "char" (a console or NUL), "pipe", "disk" or "unknown".
inline const char* file_type(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

inline std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Sets or unsets a variable of the process environment (the one children inherit) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace kobrethun::testing

namespace kobrethun::testing {

// Wine's ntdll exports its version; Windows' does not.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kobrethun::testing
