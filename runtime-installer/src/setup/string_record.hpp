#pragma once

#include "runtime_installer/engine_error.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kobrethun {

// The engine's small records on disk: one JSON object whose named keys all hold strings. A
// record type lists its fields once, as a table of keys and members; reading and writing follow
// the table.

template <class Record>
struct StringField {
  std::string_view key;
  std::string Record::*member;
};

// Fills each key's string. Any defect (unreadable, a link or another user's file, not UTF-8, a
// byte-order mark, not exactly one object, a missing or non-string key, any key repeated) gives
// false; other keys are ignored.
bool read_string_fields(const std::filesystem::path& path,
                        std::span<const std::pair<std::string_view, std::string*>> fields);

// One key per line, two-space indent, no line end after the closing brace. Fails when a value is
// not valid UTF-8.
std::optional<std::string> serialize_string_fields(
    std::span<const std::pair<std::string_view, std::string_view>> fields);

template <class Record, std::size_t N>
std::optional<Record> read_string_record(const std::filesystem::path& path,
                                         const std::array<StringField<Record>, N>& table) {
  Record record{};
  std::array<std::pair<std::string_view, std::string*>, N> fields;
  for (std::size_t i = 0; i < N; ++i)
    fields[i] = {table[i].key, &(record.*table[i].member)};
  if (!read_string_fields(path, fields))
    return std::nullopt;
  return record;
}

template <class Record, std::size_t N>
std::optional<std::string> serialize_string_record(
    const Record& record, const std::array<StringField<Record>, N>& table) {
  std::array<std::pair<std::string_view, std::string_view>, N> fields;
  for (std::size_t i = 0; i < N; ++i)
    fields[i] = {table[i].key, record.*table[i].member};
  return serialize_string_fields(fields);
}

// Writes beside `path` to "<stem>.kobrethun-setup-tmp", flushed to disk, and renames over it, so
// a reader sees the old file or the new one, even after a power cut. Errors: EngineError::State.
EngineResult<void> replace_record_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kobrethun
