/*
 * Typed value readers and record readers built on the reader's private scanner. Each method skips
 * white space, looks at the next byte to choose a path or report an invalid type, then hands off
 * to lower-level primitives such as read_string, read_number, skip_value, read_sequence, read_key
 * and object_continues. read_struct sends '{' to read_object and '[' to read_struct_array, and
 * each record level is wrapped in enter() and leave() so the depth budget counts it. Every failure
 * goes through fail_at, which stores the message, and returns false, which each caller passes
 * straight up.
 */
#include "setup/strict_json.hpp"

#include "runtime_installer/text/text.hpp"

#include <set>
#include <vector>

namespace kobrethun {

using Ok = StrictJsonReader::Ok;

// --- typed values

// True in `is_null` after reading a null, which the caller then takes as absent.
Ok StrictJsonReader::maybe_null(bool& is_null) {
  skip_whitespace();
  // In JSON only null can start with 'n', so read_literal makes the final call on that case; on
  // any other byte nothing is consumed and the caller's own reader sees the value.
  is_null = !at_end() && peek() == 'n';
  return is_null ? read_literal("null") : true;
}

Ok StrictJsonReader::read_nullable(const std::function<Ok()>& read) {
  bool is_null = false;
  if (!maybe_null(is_null))
    return false;
  // Short-circuits, so `read` never runs on null and whatever it would fill keeps its prior state.
  return is_null || read();
}

Ok StrictJsonReader::read_text(std::string& out) {
  skip_whitespace();
  if (!at_end() && peek() == '"')
    return read_string(out);
  return invalid_type("a string");
}

Ok StrictJsonReader::read_optional_text(std::optional<std::string>& out) {
  // The string is emplaced only after null has been ruled out, so a null leaves `out` empty.
  return read_nullable([&] { return read_text(out.emplace()); });
}

Ok StrictJsonReader::read_optional_u64(std::optional<std::uint64_t>& out) {
  bool is_null = false;
  if (!maybe_null(is_null))
    return false;
  if (is_null)
    return true;
  // This pre-check turns values such as true, a string or an object into the "expected u64" type
  // error, instead of an error from the number scanner.
  if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9'))) {
    return invalid_type("u64");
  }
  // Remembered so that every message below points at the number's first byte, not at the position
  // after it.
  const std::size_t start = pos_;
  Number number{};
  if (!read_number(number))
    return false;
  const std::string text(number.text);
  if (!number.integer)
    return fail_at("invalid type: floating point `" + text + "`, expected u64", start);
  if (number.negative)
    return fail_at("invalid value: integer `" + text + "`, expected u64", start);
  // An integer past u64 is read as a float, as serde does.
  const auto value = parse_u64(number.text);
  // For example, 18446744073709551616 is out of range for from_chars, so parse_u64 gives nothing
  // and the float message is reported.
  if (!value)
    return fail_at("invalid type: floating point `" + text + "`, expected u64", start);
  out = *value;
  return true;
}

Ok StrictJsonReader::read_optional_raw(std::optional<std::string>& out) {
  bool is_null = false;
  if (!maybe_null(is_null))
    return false;
  if (is_null)
    return true;
  // maybe_null has already skipped leading white space, so the slice starts at the value's first
  // byte and ends where skip_value stops, keeping any inner spacing exactly as written.
  const std::size_t start = pos_;
  if (!skip_value())
    return false;
  out = std::string(in_.substr(start, pos_ - start));
  return true;
}

Ok StrictJsonReader::read_array(const std::function<Ok()>& element) {
  skip_whitespace();
  if (at_end() || peek() != '[')
    return invalid_type("a sequence");
  // read_sequence is entered with the opening bracket still unread.
  return read_sequence(element);
}

// --- records

Ok StrictJsonReader::read_struct(std::string_view name, std::span<const Field> fields) {
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing a value");
  // Built once because both the type error and the array length error use it, for example "struct
  // Setup".
  const std::string expected = "struct " + std::string(name);
  if (peek() == '{')
    return read_object(fields, UnknownKeys::MayRepeat);
  if (peek() == '[')
    return read_struct_array(expected, fields);
  return invalid_type(expected);
}

Ok StrictJsonReader::read_object(std::span<const Field> fields, UnknownKeys unknown) {
  skip_whitespace();
  if (at_end() || peek() != '{')
    return invalid_type("a map");
  if (!enter())
    return false;
  // `seen` runs parallel to `fields`; `keys` is filled only in Unique mode.
  std::vector<bool> seen(fields.size(), false);
  std::set<std::string> keys;
  skip_whitespace();
  // At the end of input `more` stays true, so read_key reports the EOF.
  bool more = at_end() || peek() != '}';
  if (!more)
    ++pos_;
  std::string key;
  while (more) {
    if (!read_key(key))
      return false;
    std::size_t index = 0;
    // A linear search in which the first matching entry wins if the table lists a key twice.
    while (index < fields.size() && fields[index].key != key)
      ++index;
    const bool known = index < fields.size();
    bool repeated = false;
    if (known) {
      repeated = seen[index];
      seen[index] = true;
    } else {
      // In MayRepeat mode unknown keys are never stored, so `keys` stays empty.
      repeated = unknown == UnknownKeys::Unique && !keys.insert(key).second;
    }
    if (repeated)
      return fail_at("duplicate field `" + key + "`", pos_ - 1);
    // An unknown key's value is still parsed in full by skip_value, so malformed JSON inside it
    // fails the record.
    if (!(known ? fields[index].read() : skip_value()))
      return false;
    if (!object_continues(more))
      return false;
  }
  leave();
  // Required fields are checked only after the closing brace; for example, with a required `a` and
  // an optional `b`, {"b":"x"} fails with "missing field `a`".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fail_at("missing field `" + std::string(fields[i].key) + "`", pos_ - 1);
    }
  }
  return true;
}

Ok StrictJsonReader::read_struct_array(const std::string& expected, std::span<const Field> fields) {
  if (!enter())
    return false;
  // For example, "struct Setup with 2 elements".
  const std::string length_text = expected + " with " + std::to_string(fields.size()) + " elements";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a list");
    // Separators are checked only between values, never before the first one.
    if (i > 0) {
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == ']')
          return fail("trailing comma");
      } else if (peek() != ']') {
        return fail("expected `,` or `]`");
      }
    }
    // Too few values: with two fields, ["x"] fails at the second slot with "invalid length 1,
    // expected struct Setup with 2 elements", and [] fails with length 0.
    if (!at_end() && peek() == ']') {
      return fail("invalid length " + std::to_string(i) + ", expected " + length_text);
    }
    if (!fields[i].read())
      return false;
  }
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing a list");
  // Too many values: in ["x","y","z"] for two fields, the comma before "z" is reported as trailing
  // characters.
  if (peek() != ']')
    return fail("trailing characters");
  ++pos_;
  leave();
  return true;
}

}  // namespace kobrethun
