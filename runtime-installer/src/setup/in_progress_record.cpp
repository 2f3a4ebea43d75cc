/*
 * Reads and writes the record of an unfinished setup, whose distro and bundleVersion string fields
 * are mapped through FIELDS. resumable_import tells whether the stored record belongs to a given
 * distro.
 */
#include "runtime_installer/setup/in_progress_record.hpp"

#include "runtime_installer/setup/state_paths.hpp"
#include "setup/string_record.hpp"

#include <array>

namespace kobrethun {

namespace {

constexpr std::array<StringField<InProgressRecord>, 2> FIELDS = {{
    {"distro", &InProgressRecord::distro},
    {"bundleVersion", &InProgressRecord::bundle_version},
}};

}  // namespace

std::optional<InProgressRecord> read_in_progress_record(const std::filesystem::path& path) {
  auto record = read_string_record(path, FIELDS);
  // A record that lacks either field counts as absent, the same as an unreadable file.
  if (!record || record->distro.empty() || record->bundle_version.empty())
    return std::nullopt;
  return record;
}

EngineResult<void> write_in_progress_record(const std::filesystem::path& path,
                                            const InProgressRecord& record) {
  const auto text = serialize_string_record(record, FIELDS);
  if (!text)
    return std::unexpected(EngineError::State{"the setup state cannot be serialized"});
  return replace_record_file(path, *text);
}

bool resumable_import(std::string_view distro) {
  const auto record = read_in_progress_record(in_progress_record_path());
  // False when there is no usable record or when it names another distro.
  return record && record->distro == distro;
}

}  // namespace kobrethun
