#include "simhost/testing/sim_host.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kobrethun::simhost {

namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  // Keeps an unset variable apart from an empty one, so restoring can unset it again.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void append(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

}  // namespace

std::filesystem::path stand_in_dir() {
  return KOBRETHUN_SIMHOST_BIN_DIR;
}

SimHost::SimHost() {
  // The pid separates processes, and the counter separates hosts made one after another in the
  // same process.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("kobrethun-simhost-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears anything left under the same name before the directory is made.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / SCENARIO_FILE).flush();

  old_path_ = get_env("PATH");
  old_dir_ = get_env(STATE_DIR_ENV);
  // The ':' separator is added only when PATH existed.
  const std::string path = stand_in_dir().string() + (old_path_ ? ":" + *old_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv(STATE_DIR_ENV, dir_.c_str(), 1);
}

SimHost::~SimHost() {
  restore_env("PATH", old_path_);
  restore_env(STATE_DIR_ENV, old_dir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SimHost::write_scenario(std::string_view text) {
  write_file_atomic(dir_ / SCENARIO_FILE, text);
}

void SimHost::set(std::string_view key, std::string_view value) {
  append(dir_ / SCENARIO_FILE, std::string(key) + "=" + escape_value(value) + "\n");
}

void SimHost::add_distro(const std::string& name, const std::string& state,
                         const std::filesystem::path& location) {
  // Read, append, write back; the entry always gets version 2 and goes last, so the first one
  // added stays the default.
  HostState host = this->state();
  host.distros.push_back(Distro{name, state, 2, location.string()});
  write_file_atomic(dir_ / STATE_FILE, format_state(host));
}

std::optional<Distro> SimHost::distro(std::string_view name) const {
  HostState host = state();
  if (const Distro* d = host.find_distro(name))
    return *d;
  return std::nullopt;
}

HostState SimHost::state() const {
  return parse_state(read_file(dir_ / STATE_FILE));
}

std::vector<Call> SimHost::calls() const {
  return parse_call_log(read_file(dir_ / CALL_LOG_FILE));
}

std::vector<Call> SimHost::calls_to(std::string_view program) const {
  std::vector<Call> out;
  for (auto& call : calls()) {
    if (call.program == program)
      out.push_back(std::move(call));
  }
  return out;
}

void SimHost::clear_calls() {
  std::error_code ec;
  std::filesystem::remove(dir_ / CALL_LOG_FILE, ec);
}

}  // namespace kobrethun::simhost
