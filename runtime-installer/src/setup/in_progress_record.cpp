#include "runtime_installer/in_progress_record.hpp"

#include "runtime_installer/state_paths.hpp"
#include "setup/string_record.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace kobrethun {

namespace {

constexpr std::array<std::string_view, 2> KEYS = {"distro", "bundleVersion"};

}  // namespace

std::optional<InProgressRecord> read_in_progress_record(const std::filesystem::path& path) {
  auto values = read_string_record(path, KEYS);
  if (!values || (*values)[0].empty() || (*values)[1].empty())
    return std::nullopt;
  return InProgressRecord{std::move((*values)[0]), std::move((*values)[1])};
}

EngineResult<void> write_in_progress_record(const std::filesystem::path& path,
                                            const InProgressRecord& record) {
  const std::vector<std::string> values = {record.distro, record.bundle_version};
  const auto text = serialize_string_record(KEYS, values);
  if (!text)
    return std::unexpected(EngineError::State{"the setup state cannot be serialized"});
  return replace_record_file(path, *text);
}

bool resumable_import(std::string_view distro) {
  const auto record = read_in_progress_record(in_progress_record_path());
  return record && record->distro == distro;
}

}  // namespace kobrethun
