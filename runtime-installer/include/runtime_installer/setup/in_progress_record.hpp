#pragma once

#include "runtime_installer/engine_error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kobrethun {

// Written right after this installer imported the distribution and removed once setup.json is
// written: while it is there, the distribution is ours to finish, and a later run continues it
// instead of refusing a distribution without a setup record.
struct InProgressRecord {
  std::string distro;
  std::string bundle_version;

  friend bool operator==(const InProgressRecord&, const InProgressRecord&) = default;
};

// Any defect (unreadable, a link or another user's file, not UTF-8, not exactly one object, a
// missing, repeated or non-string key, an empty field) gives nullopt, so a damaged record never
// leads to a takeover.
std::optional<InProgressRecord> read_in_progress_record(const std::filesystem::path& path);

// Written like setup.json (temporary file, then a rename). Errors: EngineError::State.
EngineResult<void> write_in_progress_record(const std::filesystem::path& path,
                                            const InProgressRecord& record);

// Whether the state root holds an in-progress record for `distro` that this installer can use.
bool resumable_import(std::string_view distro);

}  // namespace kobrethun
