#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/host_files.hpp"

namespace kobrethun::simhost {

// Where the build put wsl.exe, dism.exe, sc.exe, reg.exe and schtasks.exe.
std::filesystem::path stand_in_dir();

// A simulated Windows host for the current test process. While it lives, the stand-ins come
// first on PATH and KOBRETHUN_SIMHOST_DIR names a fresh state directory; both are restored and
// the directory removed on destruction. One at a time per process: PATH is process-wide.
class SimHost {
 public:
  SimHost();
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the scenario with these key=value lines.
  void write_scenario(std::string_view text);
  // Adds one key; the value is escaped, so it may hold line breaks.
  void set(std::string_view key, std::string_view value);

  // Registers a distribution, as if imported earlier; the first one is the default.
  void add_distro(const std::string& name, const std::string& state = "Stopped",
                  const std::filesystem::path& location = {});
  std::optional<Distro> distro(std::string_view name) const;
  HostState state() const;

  // Every call made so far, in order, or those of one program ("wsl.exe").
  std::vector<Call> calls() const;
  std::vector<Call> calls_to(std::string_view program) const;
  void clear_calls();

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_dir_;
};

}  // namespace kobrethun::simhost
