#pragma once

#include "runtime_installer/engine_error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kobrethun {

// setup.json: the engine's proof that an install finished.
struct SetupJson {
  std::string bundle_version;
  std::string distro;
  std::string repo_commit;
  std::string provisioned_at;

  friend bool operator==(const SetupJson&, const SetupJson&) = default;
};

// Any defect (unreadable, a link or another user's file, not UTF-8, a byte-order mark, not
// exactly one object, a missing, repeated or non-string key, an empty distro) gives nullopt.
std::optional<SetupJson> read_setup_json(const std::filesystem::path& path);

// The record's text as written: six lines, no line end after the closing brace. Fails when a
// field is not valid UTF-8.
std::optional<std::string> serialize_setup_json(const SetupJson& record);

// Writes beside `path` to "<stem>.kobrethun-setup-tmp" and renames over the record, so a reader
// sees the old record or the new one. Errors: EngineError::State.
EngineResult<void> write_setup_json(const std::filesystem::path& path, const SetupJson& record);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, fraction dropped, a time before 1970 read as the epoch.
std::string provisioned_at(std::chrono::sys_time<std::chrono::microseconds> time);
std::string provisioned_at_now();

}  // namespace kobrethun
