// One program for every simulated Windows tool; the name it is started under picks the tool.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#endif

#include "context.hpp"

using namespace kobrethun::simhost;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "simhost: " << text << "\n";
  std::exit(99);
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

#ifdef _WIN32
// The first call measures the UTF-8 length; the second fills a buffer of exactly that size.
std::string utf8_of(std::wstring_view wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The command line as UTF-8 words; the C runtime's argv would pass the ANSI code page.
std::vector<std::string> command_line_words() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(utf8_of(words[i]));
  ::LocalFree(words);
  return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The streams carry the tools' bytes as they are (UTF-16LE among them): no CR added.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  const std::vector<std::string> words = command_line_words();
  const std::string tool = lower(path_of(words.at(0)).filename().string());
  const std::vector<std::string> args(words.begin() + 1, words.end());
  (void)argc;
  (void)argv;
  // Read as a wide string and converted, so a directory with characters outside the ANSI code page
  // keeps them.
  const wchar_t* wide_dir = ::_wgetenv(L"KOBRETHUN_SIMHOST_DIR");
  const std::string dir_text = wide_dir ? utf8_of(wide_dir) : std::string();
  const char* dir = wide_dir ? dir_text.c_str() : nullptr;
#else
  const std::string tool = lower(std::filesystem::path(argv[0]).filename().string());
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* dir = std::getenv(STATE_DIR_ENV);
#endif
  // An unset or empty state directory stops every tool before it touches any file.
  if (dir == nullptr || *dir == '\0')
    fail(std::string(STATE_DIR_ENV) + " is not set");
  std::string error;
  // A missing scenario file reads as empty text, which parses to an empty scenario; every key then
  // comes from the "ready" preset.
  const auto scenario = parse_scenario(read_file(path_of(dir) / SCENARIO_FILE), &error);
  if (!scenario)
    fail("scenario: " + error);
  // Any key that known_key rejects aborts the run, so a misspelt key fails at once instead of
  // being ignored.
  for (const auto& [key, value] : scenario->values) {
    if (!known_key(key))
      fail("scenario: unknown key " + key);
  }
  const Context ctx(path_of(dir), *scenario);
  // Every started program is logged before dispatch, including a name that turns out to be no
  // simulated tool.
  ctx.log_call(Call{tool, args});

  // dism_main, sc_main, reg_main and schtasks_main end in finish, which exits the process, so
  // their return value is never used.
  if (tool == "wsl.exe")
    return wsl_main(ctx, args);
  if (tool == "dism.exe")
    return dism_main(ctx, args);
  if (tool == "sc.exe")
    return sc_main(ctx, args);
  if (tool == "reg.exe")
    return reg_main(ctx, args);
  if (tool == "schtasks.exe")
    return schtasks_main(ctx, args);
  fail("started as " + tool + ", which is no simulated tool");
}
