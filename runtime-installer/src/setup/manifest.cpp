#include "runtime_installer/manifest.hpp"

#include <cstddef>
#include <functional>
#include <span>

#include "runtime_installer/console_decode.hpp"

namespace kobrethun {
namespace {

// A strict JSON reader for the manifest's three records. The manifest is signed, but a signed
// file can still be malformed, so every rule is enforced rather than trusted. Messages follow
// the common "<reason> at line L column C" form.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : in_(text) {}

  std::expected<BundleManifest, std::string> read_document() {
    BundleManifest manifest;
    if (!read_manifest(manifest))
      return std::unexpected(error_);
    skip_whitespace();
    if (pos_ < in_.size()) {
      fail_at("trailing characters", pos_);
      return std::unexpected(error_);
    }
    return manifest;
  }

 private:
  // Only the outermost failure is kept: the first problem met is the one reported.
  using Ok = bool;

  struct Field {
    std::string_view key;
    bool required;
    std::function<Ok()> read;
  };

  // serde-style depth budget: the 128th nested level is refused.
  static constexpr int DEPTH_LIMIT = 128;

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = DEPTH_LIMIT;
  std::string error_;

  // --- positions and errors

  Ok fail_at(std::string_view reason, std::size_t offset) {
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
  Ok fail(std::string_view reason) { return fail_at(reason, pos_); }

  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  Ok enter() {
    if (--remaining_depth_ == 0)
      return fail("recursion limit exceeded");
    ++pos_;
    return true;
  }
  void leave() { ++remaining_depth_; }

  // --- scalars

  Ok read_literal(std::string_view word) {
    for (const char c : word) {
      if (at_end())
        return fail("EOF while parsing a value");
      if (peek() != c)
        return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  struct Number {
    std::string_view text;
    bool integer;
    bool negative;
  };

  Ok read_number(Number& number) {
    const std::size_t start = pos_;
    const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    number.negative = !at_end() && peek() == '-';
    if (number.negative)
      ++pos_;
    if (at_end())
      return fail("EOF while parsing a value");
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
    number.text = in_.substr(start, pos_ - start);
    return true;
  }

  Ok read_hex4(char32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end())
        return fail("EOF while parsing a string");
      const char c = peek();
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
  Ok read_string(std::string& out) {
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
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end())
        return fail("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t unit = 0;
          if (!read_hex4(unit))
            return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail("lone trailing surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (in_.substr(pos_, 2) != "\\u") {
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            char32_t low = 0;
            if (!read_hex4(low))
              return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return fail("lone leading surrogate in hex escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // --- any value

  // Describes the value at the cursor for a type error, or fails with its syntax error.
  Ok describe_value(std::string& what) {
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

  Ok invalid_type(std::string_view expected) {
    const std::size_t start = pos_;
    std::string what;
    if (!describe_value(what))
      return false;
    return fail_at("invalid type: " + what + ", expected " + std::string(expected), start);
  }

  // Any well-formed JSON value, read and dropped.
  Ok skip_value() {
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
        return read_sequence([this] { return skip_value(); });
      case '{': {
        if (!enter())
          return false;
        skip_whitespace();
        if (!at_end() && peek() == '}') {
          ++pos_;
          leave();
          return true;
        }
        for (;;) {
          if (!read_key(ignored))
            return false;
          if (!skip_value())
            return false;
          bool more = false;
          if (!object_continues(more))
            return false;
          if (!more)
            break;
        }
        leave();
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9'))
          return read_number(number);
        return fail("expected value");
    }
  }

  // At '['; reads every element with `element` until ']'.
  Ok read_sequence(const std::function<Ok()>& element) {
    if (!enter())
      return false;
    skip_whitespace();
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
      if (!at_end() && peek() == ']')
        return fail("trailing comma");
    }
    ++pos_;
    leave();
    return true;
  }

  // Before a key: the key and its colon.
  Ok read_key(std::string& key) {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing an object");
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
  Ok object_continues(bool& more) {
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
    if (!at_end() && peek() == '}')
      return fail("trailing comma");
    more = true;
    return true;
  }

  // --- typed values

  // True in `is_null` after reading a null, which the caller then takes as absent.
  Ok maybe_null(bool& is_null) {
    skip_whitespace();
    is_null = !at_end() && peek() == 'n';
    return is_null ? read_literal("null") : true;
  }

  Ok read_text(std::string& out) {
    skip_whitespace();
    if (!at_end() && peek() == '"')
      return read_string(out);
    return invalid_type("a string");
  }

  Ok read_optional_text(std::optional<std::string>& out) {
    bool is_null = false;
    if (!maybe_null(is_null))
      return false;
    if (is_null)
      return true;
    return read_text(out.emplace());
  }

  Ok read_optional_u64(std::optional<std::uint64_t>& out) {
    bool is_null = false;
    if (!maybe_null(is_null))
      return false;
    if (is_null)
      return true;
    if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9'))) {
      return invalid_type("u64");
    }
    const std::size_t start = pos_;
    Number number{};
    if (!read_number(number))
      return false;
    const std::string text(number.text);
    if (!number.integer)
      return fail_at("invalid type: floating point `" + text + "`, expected u64", start);
    if (number.negative)
      return fail_at("invalid value: integer `" + text + "`, expected u64", start);
    std::uint64_t value = 0;
    for (const char c : number.text) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - d) / 10) {
        return fail_at("invalid type: floating point `" + text + "`, expected u64", start);
      }
      value = value * 10 + d;
    }
    out = value;
    return true;
  }

  Ok read_raw_value(std::optional<std::string>& out) {
    bool is_null = false;
    if (!maybe_null(is_null))
      return false;
    if (is_null)
      return true;
    const std::size_t start = pos_;
    if (!skip_value())
      return false;
    out = std::string(in_.substr(start, pos_ - start));
    return true;
  }

  // A record: an object of its keys, or an array of exactly its values in declared order.
  Ok read_record(std::string_view name, std::span<const Field> fields) {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a value");
    const std::string expected = "struct " + std::string(name);
    if (peek() == '{')
      return read_record_object(fields);
    if (peek() == '[')
      return read_record_array(expected, fields);
    return invalid_type(expected);
  }

  Ok read_record_object(std::span<const Field> fields) {
    if (!enter())
      return false;
    std::vector<bool> seen(fields.size(), false);
    skip_whitespace();
    bool more = at_end() || peek() != '}';
    if (!more)
      ++pos_;
    std::string key;
    while (more) {
      if (!read_key(key))
        return false;
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != key)
        ++index;
      if (index == fields.size()) {
        if (!skip_value())
          return false;
      } else {
        if (seen[index])
          return fail_at("duplicate field `" + key + "`", pos_ - 1);
        seen[index] = true;
        if (!fields[index].read())
          return false;
      }
      if (!object_continues(more))
        return false;
    }
    leave();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return fail_at("missing field `" + std::string(fields[i].key) + "`", pos_ - 1);
      }
    }
    return true;
  }

  Ok read_record_array(const std::string& expected, std::span<const Field> fields) {
    if (!enter())
      return false;
    const std::string length_text =
        expected + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      skip_whitespace();
      if (at_end())
        return fail("EOF while parsing a list");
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
      if (!at_end() && peek() == ']') {
        return fail("invalid length " + std::to_string(i) + ", expected " + length_text);
      }
      if (!fields[i].read())
        return false;
    }
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a list");
    if (peek() != ']')
      return fail("trailing characters");
    ++pos_;
    leave();
    return true;
  }

  Ok read_repo(ManifestRepo& repo) {
    const Field fields[] = {
        {"url", false, [&] { return read_optional_text(repo.url); }},
        {"commit", true, [&] { return read_text(repo.commit); }},
    };
    return read_record("ManifestRepo", fields);
  }

  Ok read_file(ManifestFile& file) {
    const Field fields[] = {
        {"file", true, [&] { return read_text(file.file); }},
        {"sha256", true, [&] { return read_text(file.sha256); }},
        {"sizeBytes", false, [&] { return read_optional_u64(file.size_bytes); }},
        {"role", false, [&] { return read_optional_text(file.role); }},
        {"image", false, [&] { return read_optional_text(file.image); }},
    };
    return read_record("ManifestFile", fields);
  }

  Ok read_files(std::vector<ManifestFile>& files) {
    skip_whitespace();
    if (at_end() || peek() != '[')
      return invalid_type("a sequence");
    return read_sequence([&] { return read_file(files.emplace_back()); });
  }

  Ok read_manifest(BundleManifest& manifest) {
    const Field fields[] = {
        {"name", false, [&] { return read_optional_text(manifest.name); }},
        {"version", true, [&] { return read_text(manifest.version); }},
        {"generated", false, [&] { return read_optional_text(manifest.generated); }},
        {"repo", false,
         [&] {
           bool is_null = false;
           if (!maybe_null(is_null))
             return false;
           return is_null || read_repo(manifest.repo.emplace());
         }},
        {"verifiedBaseline", false, [&] { return read_raw_value(manifest.verified_baseline); }},
        {"files", true, [&] { return read_files(manifest.files); }},
    };
    return read_record("BundleManifest", fields);
  }
};

}  // namespace

EngineResult<BundleManifest> parse_manifest(std::string_view text) {
  auto manifest = ManifestReader(text).read_document();
  if (!manifest) {
    return std::unexpected(
        EngineError::Verify{"manifest.json is not valid JSON: " + manifest.error()});
  }
  if (manifest->files.empty())
    return std::unexpected(EngineError::Verify{"manifest.json lists no files"});
  return std::move(*manifest);
}

std::string manifest_repo_commit(const BundleManifest& manifest) {
  return manifest.repo ? manifest.repo->commit : std::string("unknown");
}

}  // namespace kobrethun
