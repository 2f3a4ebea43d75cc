#include "runtime_installer/setup_record.hpp"

#include "setup/string_record.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> KEYS = {"bundleVersion", "distro", "repoCommit",
                                                  "provisionedAt"};

std::vector<std::string> values_of(const SetupJson& record) {
  return {record.bundle_version, record.distro, record.repo_commit, record.provisioned_at};
}

}  // namespace

std::optional<SetupJson> read_setup_json(const fs::path& path) {
  auto values = read_string_record(path, KEYS);
  if (!values || (*values)[1].empty())
    return std::nullopt;
  auto& v = *values;
  return SetupJson{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])};
}

std::optional<std::string> serialize_setup_json(const SetupJson& record) {
  return serialize_string_record(KEYS, values_of(record));
}

EngineResult<void> write_setup_json(const fs::path& path, const SetupJson& record) {
  const auto text = serialize_setup_json(record);
  if (!text)
    return std::unexpected(EngineError::State{"the setup state cannot be serialized"});
  return replace_record_file(path, *text);
}

std::string provisioned_at(std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  std::int64_t seconds = floor<std::chrono::seconds>(time.time_since_epoch()).count();
  if (seconds < 0)
    seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t second_of_day = seconds % 86400;

  // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  auto padded = [](std::int64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width)
      digits.insert(0, width - digits.size(), '0');
    return digits;
  };
  return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2) + "T" +
         padded(second_of_day / 3600, 2) + ":" + padded(second_of_day % 3600 / 60, 2) + ":" +
         padded(second_of_day % 60, 2) + "Z";
}

std::string provisioned_at_now() {
  return provisioned_at(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace kobrethun
