#include "runtime_installer/flow/provision_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utf16le.hpp"

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> feed_all(ProvisionLineCutter& cutter,
                                  const std::vector<std::string>& reads) {
  std::vector<std::string> lines;
  for (const std::string& read : reads) {
    for (std::string& line : cutter.feed(read))
      lines.push_back(std::move(line));
  }
  return lines;
}

TEST(ProvisionLineCutter, CutsUtf8LinesAcrossReadsAndKeepsTheRestPending) {
  ProvisionLineCutter cutter;
  EXPECT_THAT(cutter.feed("PROVISION 1/2 A...\nPROVI"), ElementsAre("PROVISION 1/2 A..."));
  EXPECT_EQ(cutter.pending_size(), 5u);
  EXPECT_THAT(cutter.feed("SION 2/2 B...\r\n\nfree \xff text\nPROVISION-DONE"),
              ElementsAre("PROVISION 2/2 B...\r", "", "free \xEF\xBF\xBD text"));
  // An unended last line stays pending; the caller drops it at the end of the output.
  EXPECT_EQ(cutter.pending_size(), 14u);
}

TEST(ProvisionLineCutter, DecodesUtf16LeAndCutsOnlyAtTheEvenPair) {
  ProvisionLineCutter cutter;
  // wsl.exe's own message, then (in another read) the script's UTF-8 output.
  EXPECT_THAT(cutter.feed(utf16le("Caf\xe9 failed\r\nnext")), ElementsAre("Caf\u00e9 failed\r"));
  EXPECT_THAT(cutter.feed(utf16le(" line\n")), ElementsAre("next line"));
  EXPECT_THAT(cutter.feed("PROVISION-DONE\n"), ElementsAre("PROVISION-DONE"));
}

TEST(ProvisionLineCutter, Utf16SplitAcrossReadsStillGivesWholeLines) {
  const std::string text = utf16le("PROVISION 1/3 One...\nPROVISION 2/3 Two...\n");
  // Split at every even offset, and into reads of two bytes.
  for (std::size_t cut = 2; cut < text.size(); cut += 2) {
    ProvisionLineCutter cutter;
    EXPECT_THAT(feed_all(cutter, {text.substr(0, cut), text.substr(cut)}),
                ElementsAre("PROVISION 1/3 One...", "PROVISION 2/3 Two..."))
        << "cut at " << cut;
  }
  ProvisionLineCutter pairs;
  std::vector<std::string> reads;
  for (std::size_t i = 0; i < text.size(); i += 2)
    reads.push_back(text.substr(i, 2));
  EXPECT_THAT(feed_all(pairs, reads), ElementsAre("PROVISION 1/3 One...", "PROVISION 2/3 Two..."));
}

TEST(ProvisionLineCutter, OddPendingReadIsTakenAsUtf8) {
  ProvisionLineCutter cutter;
  // Three pending bytes: not UTF-16LE for this read, so the 0x0A ends a UTF-8 line at once.
  EXPECT_THAT(cutter.feed(std::string("A\0\n", 3)), ElementsAre(std::string("A\0", 2)));
  EXPECT_EQ(cutter.pending_size(), 0u);
}

TEST(ProvisionLineCutter, DropsAnOverlongLineAndGoesOnAfterItsEnd) {
  ProvisionLineCutter cutter(16);
  EXPECT_THAT(cutter.feed(std::string(10, 'x')), IsEmpty());
  EXPECT_THAT(cutter.feed(std::string(10, 'x')), IsEmpty());
  EXPECT_EQ(cutter.pending_size(), 0u);
  EXPECT_THAT(cutter.feed("xxxx\nPROVISION-DONE\n"), ElementsAre("PROVISION-DONE"));
}

TEST(ProvisionLineCutter, ArbitraryBytesInArbitraryReadsNeverBreakIt) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(static_cast<std::size_t>(random() % 3000), '\0');
    // Mostly newlines, zeros and ASCII, so both modes and every cut position come up.
    for (char& b : bytes) {
      const auto r = random() % 8;
      b = r == 0 ? '\n' : r < 3 ? '\0' : static_cast<char>(random());
    }
    ProvisionLineCutter cutter(512);
    std::size_t at = 0;
    std::size_t out_bytes = 0;
    while (at < bytes.size()) {
      const std::size_t n = 1 + random() % 700;
      for (const std::string& line : cutter.feed(std::string_view(bytes).substr(at, n))) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        out_bytes += line.size();
      }
      at += n;
      EXPECT_LE(cutter.pending_size(), 512u + 700u);
    }
    EXPECT_LE(out_bytes, bytes.size() * 3);  // at most one U+FFFD per input byte
  }
}

}  // namespace
}  // namespace kobrethun
