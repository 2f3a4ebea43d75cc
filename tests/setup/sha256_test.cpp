/*
 * Checks sha256_hex against the published SHA-256 digests of "", "abc" and one NUL byte.
 * sha256_file_hex must give the same digest as hashing the whole content in memory, across sizes
 * around its read chunk. It fails, rather than hashing nothing, for a missing path or a directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime_installer/setup/sha256.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1, '\0')),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// Sizes around the read chunk, where a streaming loop drops or repeats a block.
TEST(Sha256, FileDigestEqualsTheDigestOfTheWholeContent) {
  const testing::ScratchDir dir;
  // The test expects a 256 KiB read chunk; the sizes straddle its edges.
  constexpr std::size_t CHUNK = 256 * 1024;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 17}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const auto path = dir.path / ("f" + std::to_string(size));
    testing::write_file(path, content);
    const auto digest = sha256_file_hex(path);
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(*digest, sha256_hex(content)) << size;
  }
}

TEST(Sha256, UnreadableFileIsAnError) {
  const testing::ScratchDir dir;
  EXPECT_FALSE(sha256_file_hex(dir.path / "absent"));
  // Opening a directory as a file must fail, not yield the digest of empty input.
  EXPECT_FALSE(sha256_file_hex(dir.path));  // a directory
}

}  // namespace
}  // namespace kobrethun
