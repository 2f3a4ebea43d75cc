// A Windows program the tests start to see what a child gets: its arguments, exit codes, large
// outputs, handles, working directory, and a file held open the way another program would.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win_support.hpp"

namespace {

void write_to(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      return;
    done += n;
  }
}

void out(const std::string& bytes) {
  write_to(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

std::string utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.empty())
    return 2;
  const std::wstring& mode = args[0];
  if (mode == L"exit") {
    ::ExitProcess(static_cast<UINT>(std::wcstoul(args.at(1).c_str(), nullptr, 0)));
  } else if (mode == L"args") {
    // Each argument on a line of its own, as the child's C runtime parsed it.
    for (std::size_t i = 1; i < args.size(); ++i)
      out(utf8(args[i]) + "\n");
  } else if (mode == L"spew") {
    const std::size_t total = std::wcstoul(args.at(1).c_str(), nullptr, 0);
    const std::string o(4096, 'o'), e(4096, 'e');
    for (std::size_t done = 0; done < total; done += 4096) {
      out(o.substr(0, std::min<std::size_t>(4096, total - done)));
      write_to(::GetStdHandle(STD_ERROR_HANDLE),
               e.substr(0, std::min<std::size_t>(4096, total - done)));
    }
  } else if (mode == L"say") {
    out(utf8(args.at(1)));
    write_to(::GetStdHandle(STD_ERROR_HANDLE), utf8(args.at(2)));
  } else if (mode == L"sleep") {
    ::Sleep(std::wcstoul(args.at(1).c_str(), nullptr, 0));
  } else if (mode == L"handle") {
    // Whether the parent's handle value names the parent's event here too. Handle values are
    // small numbers every process reuses, so the object itself is compared.
    const auto h = reinterpret_cast<HANDLE>(std::wcstoull(args.at(1).c_str(), nullptr, 0));
    HANDLE named = ::OpenEventW(SYNCHRONIZE, FALSE, args.at(2).c_str());
    // mingw-w64 has no import entry for it; Windows 10 and Wine export it from kernelbase.
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    const auto compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    if (compare == nullptr)
      return 3;
    const bool same = named != nullptr && compare(h, named);
    out(same ? "open\n" : "closed\n");
  } else if (mode == L"stdin") {
    out(std::string(kobrethun::testing::file_type(::GetStdHandle(STD_INPUT_HANDLE))) + "\n");
  } else if (mode == L"report") {
    // Where the desktop program would find itself: working directory and standard handles.
    wchar_t cwd[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
    std::string text = utf8(std::wstring(cwd, n)) + "\n";
    text += std::string(kobrethun::testing::file_type(::GetStdHandle(STD_OUTPUT_HANDLE))) + "\n";
    text += std::string(kobrethun::testing::file_type(::GetStdHandle(STD_ERROR_HANDLE))) + "\n";
    HANDLE f = ::CreateFileW(args.at(1).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    write_to(f, text);
    ::CloseHandle(f);
  } else if (mode == L"nest") {
    // A grandchild that keeps our standard handles, hence the parent's pipes, for MS; its process
    // id goes to FILE so that the test can end it.
    std::wstring line =
        L"\"" + kobrethun::testing::child_exe().wstring() + L"\" sleep " + args.at(2);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi))
      return 3;
    HANDLE f = ::CreateFileW(args.at(1).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    write_to(f, std::to_string(pi.dwProcessId));
    ::CloseHandle(f);
    out("partial\n");
    ::Sleep(std::wcstoul(args.at(2).c_str(), nullptr, 0));
  } else if (mode == L"hold") {
    // Open without FILE_SHARE_DELETE: nobody may delete or rename the file while this runs.
    HANDLE f = ::CreateFileW(args.at(1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    out(f == INVALID_HANDLE_VALUE ? "failed\n" : "held\n");
    ::Sleep(INFINITE);
  } else {
    return 2;
  }
  return 0;
}
