#include "runtime_installer/setup_record.hpp"

#include "platform/durable_file.hpp"
#include "runtime_installer/console_decode.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> KEYS = {"bundleVersion", "distro", "repoCommit",
                                             "provisionedAt"};

std::string* field(SetupJson& record, std::size_t key) {
  switch (key) {
    case 0:
      return &record.bundle_version;
    case 1:
      return &record.distro;
    case 2:
      return &record.repo_commit;
    default:
      return &record.provisioned_at;
  }
}

// Reads one top-level object into a SetupJson; values of keys it does not know are walked and
// dropped. Any deviation stops the parse.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool complete() const {
    for (bool s : seen_) {
      if (!s)
        return false;
    }
    return true;
  }
  const SetupJson& record() const { return record_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ == 1 && pending_ < KEYS.size()) {
      *field(record_, pending_) = value;
      pending_ = NONE;
      return true;
    }
    return scalar();
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1)
      return true;
    if (!top_keys_.insert(name).second)
      return false;
    pending_ = NONE;
    for (std::size_t k = 0; k < KEYS.size(); ++k) {
      if (name == KEYS[k]) {
        seen_[k] = true;
        pending_ = k;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::size_t NONE = KEYS.size();

  // A known key's value must be a string; anything else at the top is not a record.
  bool scalar() { return depth_ > 1 || (depth_ == 1 && pending_ == NONE); }
  bool open(bool object) {
    if (depth_ == 0 && !object)
      return false;
    if (depth_ == 1 && pending_ != NONE)
      return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  SetupJson record_;
  std::array<bool, 4> seen_{};
  std::size_t pending_ = NONE;
  std::size_t depth_ = 0;
  std::set<std::string> top_keys_;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::optional<SetupJson> read_setup_json(const fs::path& path) {
  const auto text = read_file(path);
  if (!text || utf8_lossy(*text) != *text)
    return std::nullopt;
  // The JSON library would skip a byte-order mark; a record never carries one.
  if (text->starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  RecordReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!parsed || !reader.complete() || reader.record().distro.empty())
    return std::nullopt;
  return reader.record();
}

std::optional<std::string> serialize_setup_json(const SetupJson& record) {
  std::string out;
  out.reserve(128);
  out += "{\n";
  try {
    SetupJson copy = record;
    for (std::size_t k = 0; k < KEYS.size(); ++k) {
      out += "  \"";
      out += KEYS[k];
      out += "\": ";
      out += nlohmann::json(*field(copy, k)).dump();
      out += k + 1 < KEYS.size() ? ",\n" : "\n";
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  out += "}";
  return out;
}

EngineResult<void> write_setup_json(const fs::path& path, const SetupJson& record) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(EngineError::State{"the setup state directory cannot be created"});
  }
  const auto text = serialize_setup_json(record);
  if (!text)
    return std::unexpected(EngineError::State{"the setup state cannot be serialized"});

  auto temp = path;
  temp.replace_extension("kobrethun-setup-tmp");
  // Flushed before the rename and the directory after it: a power cut then leaves the old
  // record or the new one, never an empty file under the record's name.
  if (!platform::write_file_flushed(temp, *text))
    return std::unexpected(EngineError::State{"the setup state file cannot be written"});
  if (!platform::replace_file(temp, path)) {
    fs::remove(temp, ec);
    return std::unexpected(EngineError::State{"the setup state file cannot be finalized"});
  }
  return {};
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
