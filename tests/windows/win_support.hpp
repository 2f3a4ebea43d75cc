#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

// A fresh directory per test below the system temporary folder, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::wstring& tag = L"") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (L"kobrethun-wintest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter++) + tag);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kobrethun::testing

namespace kobrethun::testing {

// Wine's ntdll exports its version; Windows' does not.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Closes a kernel object handle at the end of a scope.
class UniqueEvent {
 public:
  explicit UniqueEvent(HANDLE h) : h_(h) {}
  ~UniqueEvent() {
    if (h_ != nullptr)
      ::CloseHandle(h_);
  }
  UniqueEvent(const UniqueEvent&) = delete;
  UniqueEvent& operator=(const UniqueEvent&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace kobrethun::testing
