#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/host_files.hpp"

namespace kobrethun::simhost {

// What one stand-in answers: exit code and the bytes of its two streams.
struct Response {
  int code = 0;
  std::string out;
  std::string err;
};

// The state directory and scenario of the running stand-in.
class Context {
 public:
  Context(std::filesystem::path dir, Scenario scenario)
      : dir_(std::move(dir)), scenario_(std::move(scenario)) {}

  // The scenario's value, else the value the host preset gives it, else nullopt.
  std::optional<std::string> get(std::string_view key) const;
  std::string get_or(std::string_view key, std::string_view fallback) const;

  // Reads, changes and writes the persistent state under the directory lock.
  void update_state(const std::function<void(HostState&)>& change) const;
  HostState read_state() const;

  void log_call(const Call& call) const;

  // Counts one more run of the named kind in the state directory; the runs before this one.
  int count_run(std::string_view name) const;

  // Waits "<verb>.delay-ms"; then, for "<verb>=hang", sleeps "hang.seconds" and exits 1.
  void delay_and_hang(std::string_view verb) const;

  // "<verb>.code", "<verb>.stdout" and "<verb>.stderr" replace what the stand-in computed.
  Response override(std::string_view verb, Response response) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  class Lock;
  std::filesystem::path dir_;
  Scenario scenario_;
};

// Every key the stand-ins know; anything else in a scenario is a mistake.
bool known_key(std::string_view key);

// Exits the process with the response written out.
[[noreturn]] void finish(const Response& response);

// For what a tool prints before another program takes over the process.
void write_stdout(std::string_view out);

// A path from UTF-8 text (on Windows a plain string would go through the ANSI code page).
std::filesystem::path path_of(std::string_view utf8);

// UTF-8 in, UTF-16LE out (what the Windows console tools write when piped).
std::string to_utf16le(std::string_view utf8);

int wsl_main(const Context& ctx, const std::vector<std::string>& args);
int dism_main(const Context& ctx, const std::vector<std::string>& args);
int sc_main(const Context& ctx, const std::vector<std::string>& args);
int reg_main(const Context& ctx, const std::vector<std::string>& args);
int schtasks_main(const Context& ctx, const std::vector<std::string>& args);

}  // namespace kobrethun::simhost
