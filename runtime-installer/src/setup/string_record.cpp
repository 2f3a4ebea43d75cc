#include "setup/string_record.hpp"

#include "platform/durable_file.hpp"
#include "runtime_installer/text.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

// Reads one top-level object; values of keys it does not know are walked and dropped. Any
// deviation stops the parse.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(std::span<const std::string_view> keys)
      : keys_(keys), values_(keys.size()), seen_(keys.size(), false), pending_(keys.size()) {}

  bool complete() const {
    for (bool s : seen_) {
      if (!s)
        return false;
    }
    return true;
  }
  std::vector<std::string>& values() { return values_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ == 1 && pending_ < keys_.size()) {
      values_[pending_] = value;
      pending_ = keys_.size();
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
    pending_ = keys_.size();
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (name == keys_[k]) {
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
  // A known key's value must be a string; anything else at the top is not a record.
  bool scalar() const { return depth_ > 1 || (depth_ == 1 && pending_ == keys_.size()); }
  bool open(bool object) {
    if (depth_ == 0 && !object)
      return false;
    if (depth_ == 1 && pending_ != keys_.size())
      return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::span<const std::string_view> keys_;
  std::vector<std::string> values_;
  std::vector<bool> seen_;
  std::size_t pending_;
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

std::optional<std::vector<std::string>> read_string_record(const fs::path& path,
                                                           std::span<const std::string_view> keys) {
  const auto text = read_file(path);
  if (!text || utf8_lossy(*text) != *text)
    return std::nullopt;
  // The JSON library would skip a byte-order mark; a record never carries one.
  if (text->starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  RecordReader reader(keys);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!parsed || !reader.complete())
    return std::nullopt;
  return std::move(reader.values());
}

std::optional<std::string> serialize_string_record(std::span<const std::string_view> keys,
                                                   std::span<const std::string> values) {
  std::string out = "{\n";
  try {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      out += "  \"";
      out += keys[k];
      out += "\": ";
      out += nlohmann::json(values[k]).dump();
      out += k + 1 < keys.size() ? ",\n" : "\n";
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  out += "}";
  return out;
}

EngineResult<void> replace_record_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(EngineError::State{"the setup state directory cannot be created"});
  }
  auto temp = path;
  temp.replace_extension("kobrethun-setup-tmp");
  // Flushed before the rename and the directory after it: a power cut then leaves the old
  // record or the new one, never an empty file under the record's name.
  if (!platform::write_file_flushed(temp, text))
    return std::unexpected(EngineError::State{"the setup state file cannot be written"});
  if (!platform::replace_file(temp, path)) {
    fs::remove(temp, ec);
    return std::unexpected(EngineError::State{"the setup state file cannot be finalized"});
  }
  return {};
}

}  // namespace kobrethun
