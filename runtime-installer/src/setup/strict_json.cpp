/*
 * Implements a strict JSON reader that walks a cursor over its input and, on any error, stores a
 * message with line and column and returns false. Each read method starts at the cursor and leaves
 * it just past what it consumed. Nested containers go through enter and leave, which bound nesting
 * depth. read_document runs a caller's reader and rejects anything but whitespace after it, and
 * invalid_type turns an unexpected value into a type error that points at the value's start.
 */
#include "setup/strict_json.hpp"

#include "runtime_installer/text/text.hpp"

namespace kobrethun {

using Ok = StrictJsonReader::Ok;

Ok StrictJsonReader::read_document(const std::function<Ok()>& read) {
  if (!read())
    return false;
  skip_whitespace();
  // Only whitespace may follow the top-level value, so `{} x` fails as trailing characters.
  if (pos_ < in_.size())
    return fail("trailing characters");
  return true;
}

// --- positions and errors

Ok StrictJsonReader::fail_at(std::string_view reason, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // A character is shown by its own 1-based column; the end of input by the column of the
  // last character read.
  const std::size_t column = offset < in_.size() ? offset - line_start + 1 : offset - line_start;
  error_ = std::string(reason) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
  return false;
}

void StrictJsonReader::skip_whitespace() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
    ++pos_;
  }
}

Ok StrictJsonReader::enter() {
  // Counting down before the check means a starting depth of 3 allows two nested containers and
  // fails on the third; the cursor then steps past the bracket.
  if (--remaining_depth_ == 0)
    return fail("recursion limit exceeded");
  ++pos_;
  return true;
}

// --- scalars

Ok StrictJsonReader::read_literal(std::string_view word) {
  // Comparing one character at a time makes a word cut off at the end, like `tru`, report EOF
  // rather than a mismatch.
  for (const char c : word) {
    if (at_end())
      return fail("EOF while parsing a value");
    if (peek() != c)
      return fail("expected ident");
    ++pos_;
  }
  return true;
}

Ok StrictJsonReader::read_number(Number& number) {
  const std::size_t start = pos_;
  const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  number.negative = !at_end() && peek() == '-';
  if (number.negative)
    ++pos_;
  if (at_end())
    return fail("EOF while parsing a value");
  // A leading zero may not be followed by another digit: `01` fails while `0.5` and `0` pass.
  if (peek() == '0') {
    ++pos_;
    if (digit())
      return fail("invalid number");
  } else if (digit()) {
    while (digit())
      ++pos_;
  } else {
    return fail("invalid number");
  }
  // integer stays true only with neither fraction nor exponent, so `1e2` is described as floating
  // point.
  number.integer = true;
  if (!at_end() && peek() == '.') {
    number.integer = false;
    ++pos_;
    if (!digit())
      return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit())
      ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    number.integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-'))
      ++pos_;
    if (!digit())
      return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit())
      ++pos_;
  }
  // text is the exact source span from sign to last digit; no numeric value is computed.
  number.text = in_.substr(start, pos_ - start);
  return true;
}

Ok StrictJsonReader::read_hex4(char32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end())
      return fail("EOF while parsing a string");
    const char c = peek();
    // One nibble is shifted in per digit, so `00e9` gives 0xE9.
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
    ++pos_;
  }
  return true;
}

// At the opening quote.
Ok StrictJsonReader::read_string(std::string& out) {
  out.clear();
  ++pos_;
  for (;;) {
    if (at_end())
      return fail("EOF while parsing a string");
    const char c = peek();
    if (c == '"') {
      // Escapes only ever add valid UTF-8, so a change here means raw invalid bytes.
      if (utf8_lossy(out) != out)
        return fail("invalid unicode code point");
      ++pos_;
      return true;
    }
    // Raw bytes below 0x20, including a literal newline, must be escaped inside a string.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(c);
    } else if (!read_escape(out)) {
      return false;
    }
  }
}

// After the backslash.
Ok StrictJsonReader::read_escape(std::string& out) {
  if (at_end())
    return fail("EOF while parsing a string");
  const char e = peek();
  ++pos_;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      out.push_back(e);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      // Stepping back makes the error point at the bad escape letter rather than past it.
      --pos_;
      return fail("invalid escape");
  }
  char32_t unit = 0;
  if (!read_hex4(unit))
    return false;
  // A low surrogate is only accepted as the second half of a pair.
  if (unit >= 0xDC00 && unit <= 0xDFFF)
    return fail("lone trailing surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (in_.substr(pos_, 2) != "\\u")
      return fail("unexpected end of hex escape");
    pos_ += 2;
    char32_t low = 0;
    if (!read_hex4(low))
      return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return fail("lone leading surrogate in hex escape");
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, unit);
  return true;
}

// --- any value

// Describes the value at the cursor for a type error, or fails with its syntax error.
Ok StrictJsonReader::describe_value(std::string& what) {
  if (at_end())
    return fail("EOF while parsing a value");
  const char c = peek();
  std::string text;
  Number number{};
  switch (c) {
    case 'n':
      if (!read_literal("null"))
        return false;
      what = "null";
      return true;
    case 't':
    case 'f':
      if (!read_literal(c == 't' ? "true" : "false"))
        return false;
      what = std::string("boolean `") + (c == 't' ? "true" : "false") + "`";
      return true;
    case '"':
      if (!read_string(text))
        return false;
      what = "string \"" + text + "\"";
      return true;
    case '[':
      // Containers are described from their opening bracket alone; the cursor stays on it since
      // only the description is needed.
      what = "sequence";
      return true;
    case '{':
      what = "map";
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (!read_number(number))
          return false;
        what = std::string(number.integer ? "integer `" : "floating point `") +
               std::string(number.text) + "`";
        return true;
      }
      return fail("expected value");
  }
}

Ok StrictJsonReader::invalid_type(std::string_view expected) {
  const std::size_t start = pos_;
  std::string what;
  if (!describe_value(what))
    return false;
  // The message points at the value's start, not where describe_value stopped, e.g. "invalid type:
  // string \"x\", expected ...".
  return fail_at("invalid type: " + what + ", expected " + std::string(expected), start);
}

// Any well-formed JSON value, read and dropped.
Ok StrictJsonReader::skip_value() {
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing a value");
  const char c = peek();
  std::string ignored;
  Number number{};
  switch (c) {
    case 'n':
      return read_literal("null");
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case '"':
      return read_string(ignored);
    case '[':
      // Containers recurse, through read_sequence or through read_object with an empty key set and
      // repeated unknown keys allowed, so their contents are checked for syntax and dropped.
      return read_sequence([this] { return skip_value(); });
    case '{':
      return read_object({}, UnknownKeys::MayRepeat);
    default:
      if (c == '-' || (c >= '0' && c <= '9'))
        return read_number(number);
      return fail("expected value");
  }
}

// At '['; reads every element with `element` until ']'.
Ok StrictJsonReader::read_sequence(const std::function<Ok()>& element) {
  if (!enter())
    return false;
  skip_whitespace();
  // An empty sequence `[]` closes at once without calling element.
  if (!at_end() && peek() == ']') {
    ++pos_;
    leave();
    return true;
  }
  for (;;) {
    if (!element())
      return false;
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a list");
    if (peek() == ']')
      break;
    if (peek() != ',')
      return fail("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    // A comma directly before ']' is rejected, so `[1,]` fails as a trailing comma.
    if (!at_end() && peek() == ']')
      return fail("trailing comma");
  }
  // Steps over ']' and calls leave, matching the enter at the top.
  ++pos_;
  leave();
  return true;
}

// Before a key: the key and its colon.
Ok StrictJsonReader::read_key(std::string& key) {
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing an object");
  // Keys must be quoted strings: `{a:1}` fails here.
  if (peek() != '"')
    return fail("key must be a string");
  if (!read_string(key))
    return false;
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing an object");
  if (peek() != ':')
    return fail("expected `:`");
  ++pos_;
  return true;
}

// After a member: true in `more` after a ',', false after the closing '}'.
Ok StrictJsonReader::object_continues(bool& more) {
  skip_whitespace();
  if (at_end())
    return fail("EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    more = false;
    return true;
  }
  if (peek() != ',')
    return fail("expected `,` or `}`");
  ++pos_;
  skip_whitespace();
  // `{"a":1,}` fails as a trailing comma; otherwise the cursor rests before the next key.
  if (!at_end() && peek() == '}')
    return fail("trailing comma");
  more = true;
  return true;
}

}  // namespace kobrethun
