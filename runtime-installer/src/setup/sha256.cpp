#include "runtime_installer/setup/sha256.hpp"

#include "setup/page_buffer.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>

namespace kobrethun {
namespace {

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  DigestContext() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0xF]);
    }
    return out;
  }
};

// Large enough that the per-call cost vanishes beside the hashing, small enough to stay in L2.
constexpr std::size_t FILE_CHUNK = 256 * 1024;

std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream file;
  // Unbuffered: every read lands straight in our chunk instead of being copied through the
  // stream's own buffer. Only takes effect before the file is opened.
  file.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  file.open(path, std::ios::binary);
  if (!file)
    return std::unexpected(last_error());
  const PageBuffer buffer(FILE_CHUNK);
  DigestContext digest;
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad())
    return std::unexpected(last_error());
  return digest.hex();
}

}  // namespace kobrethun
