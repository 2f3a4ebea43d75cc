#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kobrethun::platform::win32 {

// Appends one argument quoted so that CommandLineToArgvW and the C runtime give it back intact:
// blanks, quotes and backslashes before a quote or at the end included.
void append_quoted_argument(std::wstring& line, std::wstring_view arg);

// The whole command line: the image's path, then every argument quoted.
std::wstring build_command_line(const std::wstring& image, const std::vector<std::string>& args);

// A name with a directory part is taken as it is; a bare name is looked up in the directories of
// PATH alone, in order, with ".exe" added when it has no extension.
std::expected<std::wstring, std::error_code> find_program(const std::string& program);

}  // namespace kobrethun::platform::win32
