/*
 * Builds the three body sources the test server sends: inline bytes, a file on disk, and a
 * generated pattern of a given size. open_reader puts a Reader over each so that a response can be
 * sent in chunks starting at any offset. Bodies share their Source through a shared_ptr, so
 * copying a Body is cheap and the bytes reader keeps the content alive. It also holds the
 * case-insensitive header lookup for recorded requests.
 */
#include "test_http_body.hpp"

#include <fstream>
#include <stdexcept>

namespace kobrethun::testing {

namespace fs = std::filesystem;

Body Body::bytes(std::string content) {
  auto source = std::make_shared<Source>();
  source->kind = Source::Kind::Bytes;
  source->size = content.size();
  source->content = std::move(content);
  return Body{std::move(source)};
}

// No size is stored here; open_reader takes it from the file when a response is sent, so the file
// may change between serve and request.
Body Body::file(fs::path path) {
  auto source = std::make_shared<Source>();
  source->kind = Source::Kind::File;
  source->path = std::move(path);
  return Body{std::move(source)};
}

Body Body::pattern(std::uint64_t size) {
  auto source = std::make_shared<Source>();
  source->kind = Source::Kind::Pattern;
  source->size = size;
  return Body{std::move(source)};
}

// Byte i of the result is pattern_byte(offset + i), so a slice taken at any offset matches the
// same span of the whole pattern.
std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = pattern_byte(offset + i);
  }
  return out;
}

// Names compare without regard to case; the first matching entry wins and a missing header gives
// nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

class BytesReader : public Reader {
 public:
  explicit BytesReader(std::shared_ptr<const Body::Source> source) : source_(std::move(source)) {}
  std::uint64_t size() const override { return source_->content.size(); }
  std::string_view read(std::uint64_t offset, std::size_t n) override {
    return std::string_view(source_->content).substr(offset, n);
  }

 private:
  std::shared_ptr<const Body::Source> source_;
};

class PatternReader : public Reader {
 public:
  // The table holds chunk + 251 pattern bytes, so a read that starts anywhere among the first 251
  // still has chunk bytes after it.
  PatternReader(std::uint64_t size, std::size_t chunk)
      : size_(size), table_(pattern_bytes(0, chunk + 251)) {}
  std::uint64_t size() const override { return size_; }
  std::string_view read(std::uint64_t offset, std::size_t n) override {
    // Starts at offset mod 251 and returns at most chunk bytes: with chunk 1000 and offset 600 it
    // returns table bytes 98 to 1097.
    return std::string_view(table_).substr(offset % 251, std::min(n, table_.size() - 251));
  }

 private:
  std::uint64_t size_;
  std::string table_;
};

class FileReader : public Reader {
 public:
  FileReader(const fs::path& path, std::uint64_t size, std::size_t chunk)
      : in_(path, std::ios::binary), size_(size), buffer_(chunk, '\0') {}
  bool ok() const { return in_.good(); }
  std::uint64_t size() const override { return size_; }
  // Seeks on every call, so reads may come in any order; near the end of the file gcount is short
  // and the view shrinks to match.
  std::string_view read(std::uint64_t offset, std::size_t n) override {
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(buffer_.data(), static_cast<std::streamsize>(std::min(n, buffer_.size())));
    return std::string_view(buffer_.data(), static_cast<std::size_t>(in_.gcount()));
  }

 private:
  std::ifstream in_;
  std::uint64_t size_;
  std::string buffer_;
};

}  // namespace

// Returns null for a file body that is not a regular file, whose size cannot be read or that fails
// to open; the server then answers 404.
std::unique_ptr<Reader> open_reader(const Body& body, std::size_t chunk) {
  const auto& source = *body.source;
  switch (source.kind) {
    case Body::Source::Kind::Bytes:
      return std::make_unique<BytesReader>(body.source);
    case Body::Source::Kind::Pattern:
      return std::make_unique<PatternReader>(source.size, chunk);
    case Body::Source::Kind::File: {
      std::error_code ec;
      if (!fs::is_regular_file(source.path, ec)) {
        return nullptr;
      }
      const auto size = fs::file_size(source.path, ec);
      if (ec) {
        return nullptr;
      }
      auto reader = std::make_unique<FileReader>(source.path, size, chunk);
      return reader->ok() ? std::move(reader) : nullptr;
    }
  }
  return nullptr;
}
}  // namespace kobrethun::testing
