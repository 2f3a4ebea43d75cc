#pragma once

#include "runtime_installer/engine_error.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

// The engine's small records on disk: one JSON object whose named keys all hold strings.

// The values of `keys`, in their order. Any defect (unreadable, not UTF-8, a byte-order mark, not
// exactly one object, a missing, repeated or non-string key) gives nullopt; other keys are ignored.
std::optional<std::vector<std::string>> read_string_record(const std::filesystem::path& path,
                                                           std::span<const std::string_view> keys);

// One key per line, two-space indent, no line end after the closing brace. Fails when a value is
// not valid UTF-8.
std::optional<std::string> serialize_string_record(std::span<const std::string_view> keys,
                                                   std::span<const std::string> values);

// Writes beside `path` to "<stem>.kobrethun-setup-tmp", flushed to disk, and renames over it, so
// a reader sees the old file or the new one, even after a power cut. Errors: EngineError::State.
EngineResult<void> replace_record_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kobrethun
