#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kobrethun {

// A strict JSON reader for the engine's own records: RFC 8259 and nothing more, a nesting
// budget, exact types and, in records, each known key at most once. Records are read as field
// tables: each field names its key and reads its value straight into the caller's struct.
// Messages follow the common "<reason> at line L column C" form; only the first failure is kept.
class StrictJsonReader {
 public:
  using Ok = bool;

  struct Field {
    std::string_view key;
    bool required;
    std::function<Ok()> read;
  };

  // Whether keys a record does not know may repeat (as serde allows) or must be unique as well.
  enum class UnknownKeys { MayRepeat, Unique };

  explicit StrictJsonReader(std::string_view text) : in_(text) {}

  const std::string& error() const { return error_; }

  // `read` takes the one value of the document; only white space may follow it.
  Ok read_document(const std::function<Ok()>& read);

  // A record written as an object of its keys, or as an array of exactly its values in the
  // fields' order; `name` shows in type errors.
  Ok read_struct(std::string_view name, std::span<const Field> fields);
  // A record written only as an object.
  Ok read_object(std::span<const Field> fields, UnknownKeys unknown);
  // An array, `element` reading each member.
  Ok read_array(const std::function<Ok()>& element);

  Ok read_text(std::string& out);
  Ok read_optional_text(std::optional<std::string>& out);
  Ok read_optional_u64(std::optional<std::uint64_t>& out);
  // Any value, kept as its source text.
  Ok read_optional_raw(std::optional<std::string>& out);
  // null is absent; anything else is read by `read`.
  Ok read_nullable(const std::function<Ok()>& read);

 private:
  // serde-style depth budget: the 128th nested level is refused.
  static constexpr int DEPTH_LIMIT = 128;

  struct Number {
    std::string_view text;
    bool integer;
    bool negative;
  };

  Ok fail_at(std::string_view reason, std::size_t offset);
  Ok fail(std::string_view reason) { return fail_at(reason, pos_); }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skip_whitespace();
  Ok enter();
  void leave() { ++remaining_depth_; }

  Ok read_literal(std::string_view word);
  Ok read_number(Number& number);
  Ok read_hex4(char32_t& unit);
  Ok read_string(std::string& out);
  Ok read_escape(std::string& out);
  Ok describe_value(std::string& what);
  Ok invalid_type(std::string_view expected);
  Ok skip_value();
  Ok read_sequence(const std::function<Ok()>& element);
  Ok read_key(std::string& key);
  Ok object_continues(bool& more);
  Ok maybe_null(bool& is_null);
  Ok read_struct_array(const std::string& expected, std::span<const Field> fields);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = DEPTH_LIMIT;
  std::string error_;
};

}  // namespace kobrethun
