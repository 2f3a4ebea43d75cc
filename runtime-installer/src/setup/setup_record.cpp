/*
 * Reads, serializes and writes the setup record through the shared string-record helpers, with
 * FIELDS tying each JSON key to one SetupJson member. Writing serializes first and only then hands
 * the text to replace_record_file, so a record that cannot be serialized never touches the file.
 * It also formats provisioning times as UTC timestamps.
 */
#include "runtime_installer/setup/setup_record.hpp"

#include "setup/string_record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

// Reading and serializing both go by this one table, so a key added here is read and written
// alike.
constexpr std::array<StringField<SetupJson>, 4> FIELDS = {{
    {"bundleVersion", &SetupJson::bundle_version},
    {"distro", &SetupJson::distro},
    {"repoCommit", &SetupJson::repo_commit},
    {"provisionedAt", &SetupJson::provisioned_at},
}};

}  // namespace

std::optional<SetupJson> read_setup_json(const fs::path& path) {
  auto record = read_string_record(path, FIELDS);
  // A record that reads but has an empty distro counts as no record at all.
  if (!record || record->distro.empty())
    return std::nullopt;
  return record;
}

std::optional<std::string> serialize_setup_json(const SetupJson& record) {
  return serialize_string_record(record, FIELDS);
}

EngineResult<void> write_setup_json(const fs::path& path, const SetupJson& record) {
  const auto text = serialize_setup_json(record);
  if (!text)
    return std::unexpected(EngineError::State{"the setup state cannot be serialized"});
  return replace_record_file(path, *text);
}

std::string provisioned_at(std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  // Times before the epoch are clamped to it; e.g. epoch plus 90061.5 s floors to 90061 s, day 1
  // and 3661 s, giving 1970-01-02T01:01:01Z.
  const sys_seconds at = std::max(floor<seconds>(time), sys_seconds{});
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  // The formatted text is 20 characters for four-digit years; snprintf truncates rather than
  // overflows if it is ever longer.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string provisioned_at_now() {
  return provisioned_at(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace kobrethun
