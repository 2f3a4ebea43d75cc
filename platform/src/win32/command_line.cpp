#include "command_line.hpp"

#include "wide.hpp"

namespace kobrethun::platform::win32 {

void append_quoted_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring build_command_line(const std::wstring& image, const std::vector<std::string>& args) {
  // The program's own name follows other rules (no escapes); a path holds no quote.
  std::wstring line = L"\"" + image + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_quoted_argument(line, widen(arg));
  }
  return line;
}

std::expected<std::wstring, std::error_code> find_program(const std::string& program) {
  const std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos)
    return name;
  const DWORD path_size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_size == 0)
    return std::unexpected(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  std::wstring path(path_size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), path_size));
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0)
      return std::unexpected(last_error());
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

}  // namespace kobrethun::platform::win32
