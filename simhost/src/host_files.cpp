/*
 * Reads and writes the plain-text files the simulated host keeps: the scenario as key=value lines,
 * the state as one tab-separated line per distro or task, and the call log as one tab-separated
 * line per call. escape_value and unescape_value keep backslashes, tabs and line breaks inside a
 * field from being read as separators. The writers escape the same fields their parsers unescape.
 * write_file_atomic writes a temporary file and renames it over the target.
 */
#include "simhost/host_files.hpp"

#include "platform/whole_file.hpp"

#ifdef _WIN32
#include <process.h>
// getpid here only names the temporary file in write_file_atomic.
#define getpid _getpid
#else
#include <unistd.h>
#endif
#include <fstream>
#include <system_error>

namespace kobrethun::simhost {

namespace {

// Always returns at least one part: "" gives {""} and "a\tb\t" gives {"a", "b", ""}.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

// Accepts LF or CRLF endings and drops empty lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.empty())
      out.push_back(line);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Returns fallback when no number can be read or it is out of int range. A leading number is taken
// as it stands, so "3x" gives 3.
int to_int(std::string_view s, int fallback) {
  try {
    return std::stoi(std::string(s));
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// Only four characters are escaped; e.g. a tab becomes the two characters backslash and 't', so an
// escaped value never contains a tab or line break.
std::string escape_value(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // A backslash as the very last character is kept as it is.
    if (escaped[i] != '\\' || i + 1 == escaped.size()) {
      out += escaped[i];
      continue;
    }
    switch (escaped[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape such as backslash-q keeps both characters.
      default:
        out += '\\';
        out += escaped[i];
    }
  }
  return out;
}

std::optional<std::string> Scenario::get(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end())
    return std::nullopt;
  return it->second;
}

std::optional<Scenario> parse_scenario(std::string_view text, std::string* error) {
  Scenario scenario;
  int number = 0;
  // Line numbers in errors count every line from 1, blank and comment lines included.
  for (std::string_view line : split(text, '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Only lines whose first non-blank character is '#' are comments; a '#' later in a line is
    // part of the value.
    if (trim(line).empty() || trim(line).front() == '#')
      continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      if (error)
        *error = "line " + std::to_string(number) + " is not key=value: " + std::string(line);
      return std::nullopt;
    }
    // The key is trimmed but the value is not, and everything after the first '=' is kept, so
    // "a=b=c" sets a to "b=c". A repeated key keeps its last value.
    scenario.values[std::string(trim(line.substr(0, eq)))] = unescape_value(line.substr(eq + 1));
  }
  return scenario;
}

// Distro names must match byte for byte.
Distro* HostState::find_distro(std::string_view name) {
  for (auto& d : distros) {
    if (d.name == name)
      return &d;
  }
  return nullptr;
}

Task* HostState::find_task(std::string_view name) {
  for (auto& t : tasks) {
    // Task names are case-insensitive on Windows; the product uses one spelling.
    if (t.name.size() == name.size() &&
        std::equal(t.name.begin(), t.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &t;
  }
  return nullptr;
}

// Lines with an unknown tag or too few fields are skipped, and extra fields are ignored. An
// unreadable version falls back to 2 and an unreadable run count to 0.
HostState parse_state(std::string_view text) {
  HostState state;
  for (std::string_view line : lines_of(text)) {
    const auto f = split(line, '\t');
    if (f[0] == "distro" && f.size() >= 5) {
      state.distros.push_back(
          Distro{unescape_value(f[1]), std::string(f[2]), to_int(f[3], 2), unescape_value(f[4])});
    } else if (f[0] == "task" && f.size() >= 4) {
      state.tasks.push_back(Task{unescape_value(f[1]), unescape_value(f[2]), to_int(f[3], 0)});
    }
  }
  return state;
}

std::string format_state(const HostState& state) {
  std::string out;
  for (const auto& d : state.distros) {
    // The distro state is written and read without escaping, unlike name and location.
    out += "distro\t" + escape_value(d.name) + "\t" + d.state + "\t" + std::to_string(d.version) +
           "\t" + escape_value(d.location) + "\n";
  }
  for (const auto& t : state.tasks) {
    out += "task\t" + escape_value(t.name) + "\t" + escape_value(t.action) + "\t" +
           std::to_string(t.runs) + "\n";
  }
  return out;
}

// The program and each argument are escaped, so an argument holding a tab or newline still yields
// one line with unambiguous fields.
std::string format_call(const Call& call) {
  std::string line = escape_value(call.program);
  for (const auto& arg : call.args)
    line += "\t" + escape_value(arg);
  return line + "\n";
}

std::vector<Call> parse_call_log(std::string_view text) {
  std::vector<Call> calls;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty())
      continue;
    const auto fields = split(line, '\t');
    // Field 0 is the program; split always returns at least one field, so it exists.
    Call call{unescape_value(fields[0]), {}};
    for (std::size_t i = 1; i < fields.size(); ++i)
      call.args.push_back(unescape_value(fields[i]));
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string read_file(const std::filesystem::path& path) {
  // A missing or unreadable file reads as the empty string, which the parsers here treat as no
  // content.
  return platform::read_whole_file(path).value_or("");
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write; on failure the target is left as it was.
    if (!out)
      return false;
  }
  std::error_code ec;
  // Renaming over the target means a reader sees either the old or the new content in full.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace kobrethun::simhost
