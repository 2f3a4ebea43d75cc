#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files of a simulated host's state directory, shared by the stand-ins and the test helper.
namespace kobrethun::simhost {

// Names the state directory.
inline constexpr const char* STATE_DIR_ENV = "KOBRETHUN_SIMHOST_DIR";

inline constexpr const char* SCENARIO_FILE = "scenario";
inline constexpr const char* STATE_FILE = "state";
inline constexpr const char* CALL_LOG_FILE = "calls.log";
inline constexpr const char* LOCK_FILE = ".lock";

// Scenario values are one line each: "\n", "\r", "\t" and "\\" stand for themselves.
std::string escape_value(std::string_view raw);
std::string unescape_value(std::string_view escaped);

// key=value lines; blank lines and lines starting with '#' are skipped. A later key wins.
// An error names the first line that is not key=value.
struct Scenario {
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> get(std::string_view key) const;
};
std::optional<Scenario> parse_scenario(std::string_view text, std::string* error);

struct Distro {
  std::string name;
  std::string state;  // "Running" or "Stopped"
  int version = 2;
  std::string location;
  friend bool operator==(const Distro&, const Distro&) = default;
};

struct Task {
  std::string name;
  std::string action;
  int runs = 0;
  friend bool operator==(const Task&, const Task&) = default;
};

// The host's persistent state. The first distribution is the default one.
struct HostState {
  std::vector<Distro> distros;
  std::vector<Task> tasks;

  Distro* find_distro(std::string_view name);
  Task* find_task(std::string_view name);
  friend bool operator==(const HostState&, const HostState&) = default;
};
HostState parse_state(std::string_view text);
std::string format_state(const HostState& state);

// One line per call: program and arguments separated by tabs, each escaped as a scenario value.
struct Call {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Call&, const Call&) = default;
};
std::string format_call(const Call& call);
std::vector<Call> parse_call_log(std::string_view text);

// Whole-file helpers; a missing file reads as empty.
std::string read_file(const std::filesystem::path& path);
// Written to a temporary name and renamed into place, so a reader never sees half a file.
bool write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace kobrethun::simhost
