#include "setup/string_record.hpp"

#include "platform/durable_file.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "setup/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace kobrethun {

namespace fs = std::filesystem;

bool read_string_fields(const fs::path& path,
                        std::span<const std::pair<std::string_view, std::string*>> fields) {
  // A link or another user's file is not a record this installer wrote.
  const auto text = platform::read_own_file(path);
  if (!text)
    return false;
  // The strict reader refuses what a record never holds: bytes that are not UTF-8, a byte-order
  // mark, repeated keys, a value of another type.
  StrictJsonReader json(*text);
  std::vector<StrictJsonReader::Field> table;
  for (const auto& [key, value] : fields)
    table.push_back({key, true, [&json, value] { return json.read_text(*value); }});
  return json.read_document(
      [&] { return json.read_object(table, StrictJsonReader::UnknownKeys::Unique); });
}

std::optional<std::string> serialize_string_fields(
    std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{\n";
  try {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      out += "  \"";
      out += fields[k].first;
      out += "\": ";
      out += nlohmann::json(std::string(fields[k].second)).dump();
      out += k + 1 < fields.size() ? ",\n" : "\n";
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
  const fs::path temp = record_temp_path(path);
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
