// Reads the compiled Windows resources back: version block, icon group and manifest.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "installer_config/app_config.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry of the .res file. type and id are filled only when both are ordinals, so an entry with
// a string type or name keeps zeros there.
struct Resource {
  std::uint16_t type = 0;  // ordinal types only
  std::uint16_t id = 0;
  std::uint16_t language = 0;
  Bytes data;
};

// Little-endian read: bytes 0x34 0x12 give 0x1234. b.at throws past the end, so a truncated buffer
// ends the test with an exception instead of reading beyond it.
std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
// Low 16-bit half first, then the high half shifted up.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16);
}
// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// A .res file: a run of (data size, header size, type, name, ..., data), each 4-byte aligned.
std::vector<Resource> read_res(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Resource> out;
  std::size_t at = 0;
  // 32 bytes is the fixed header when type and name are both ordinals, which are the only headers
  // the offsets below decode.
  while (at + 32 <= b.size()) {
    std::uint32_t data_size = u32(b, at), header_size = u32(b, at + 4);
    Resource r;
    // 0xFFFF marks an ordinal. A string type or name would shift the name and language fields, so
    // those offsets are read only when both are ordinals.
    if (u16(b, at + 8) == 0xFFFF && u16(b, at + 12) == 0xFFFF) {
      r.type = u16(b, at + 10);
      r.id = u16(b, at + 14);
      r.language = u16(b, at + 22);
    }
    r.data.assign(b.begin() + static_cast<long>(at + header_size),
                  b.begin() + static_cast<long>(at + header_size + data_size));
    // Entries with no data are dropped, such as an empty leading header, so find never returns
    // one.
    if (data_size)
      out.push_back(std::move(r));
    at = align4(at + header_size + data_size);
  }
  // Walks the entries from the start of the file; a missing file gives an empty buffer, so the
  // result is empty and the later ASSERT_NE on find fails. Each step moves to the next 4-byte
  // boundary, e.g. an entry at 0 with a 32-byte header and 6 data bytes ends at 38, so the next
  // one starts at 40.
  return out;
}

// Reads a NUL-terminated UTF-16LE string and narrows each unit to char, so only ASCII keys and
// values compare as expected. at is left just past the terminator, so the caller can keep parsing
// from there.
std::string utf16z(const Bytes& b, std::size_t& at) {
  std::string s;
  for (std::uint16_t c; (c = u16(b, at)) != 0; at += 2)
    s += static_cast<char>(c);
  at += 2;
  return s;
}

// One node of the version tree: {length, value length, type, key, value, children}.
struct Node {
  std::string key;
  // value_at is an offset into the same buffer the node was read from. value_length counts UTF-16
  // units when type is 1 and bytes otherwise.
  std::size_t value_at = 0, value_length = 0, type = 0;
  std::vector<Node> children;
};

// The node's own length field bounds it. The key follows the 6-byte header, then padding to 4, the
// value, more padding, and then child nodes parsed recursively until that end.
Node read_node(const Bytes& b, std::size_t at) {
  Node n;
  std::size_t end = at + u16(b, at);
  n.value_length = u16(b, at + 2);
  n.type = u16(b, at + 4);
  std::size_t p = at + 6;
  n.key = utf16z(b, p);
  p = align4(p);
  n.value_at = p;
  // Text values (type 1) count characters, so they are doubled to bytes. The root's 52-byte binary
  // value moves p by exactly 52.
  p = align4(p + (n.type == 1 ? n.value_length * 2 : n.value_length));
  while (p < end) {
    Node child = read_node(b, p);
    // Each child's own length field, not the parsed node, sets how far p advances before
    // realignment.
    std::size_t length = u16(b, p);
    n.children.push_back(std::move(child));
    p = align4(p + length);
  }
  return n;
}

// Returns the first match as a pointer into all, which stays valid only as long as that vector
// does.
const Resource* find(const std::vector<Resource>& all, std::uint16_t type, std::uint16_t id) {
  for (const auto& r : all)
    if (r.type == type && r.id == id)
      return &r;
  return nullptr;
}

TEST(WindowsResources, VersionBlockHoldsTheFiveStringsAndTheFixedPart) {
  auto all = read_res(KOBRETHUN_APP_RES);
  const Resource* version = find(all, 16, 1);
  ASSERT_NE(version, nullptr);
  Node root = read_node(version->data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // Asserting 52 first guarantees that every fixed-part offset checked below, up to f + 51, lies
  // inside the value.
  ASSERT_EQ(root.value_length, 52u);
  const Bytes& b = version->data;
  std::size_t f = root.value_at;
  EXPECT_EQ(u32(b, f), 0xFEEF04BDu);
  EXPECT_EQ(u32(b, f + 8), 0x00010003u);   // file version 1.3
  EXPECT_EQ(u32(b, f + 12), 0x00050000u);  // .5.0
  EXPECT_EQ(u32(b, f + 16), 0x00010003u);  // product version
  EXPECT_EQ(u32(b, f + 20), 0x00050000u);
  EXPECT_EQ(u32(b, f + 24), 0x3Fu);                // flags mask
  EXPECT_EQ(u32(b, f + 28), 0u);                   // flags
  EXPECT_EQ(u32(b, f + 32), 0x00040004u);          // VOS_NT_WINDOWS32
  EXPECT_EQ(u32(b, f + 36), 1u);                   // VFT_APP
  EXPECT_EQ(u32(b, f + 40), 0u);                   // subtype
  // Both date words are ORed, so the check passes only if each is zero.
  EXPECT_EQ(u32(b, f + 44) | u32(b, f + 48), 0u);  // no date

  // The children are checked by position: strings must come first, then vars.
  ASSERT_EQ(root.children.size(), 2u);
  const Node& strings = root.children[0];
  EXPECT_EQ(strings.key, "StringFileInfo");
  ASSERT_EQ(strings.children.size(), 1u);
  const Node& table = strings.children[0];
  EXPECT_EQ(table.key, "000004b0");
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& s : table.children) {
    std::size_t p = s.value_at;
    // Each value is read from its own offset up to its terminator, so value_length is not
    // consulted.
    entries.emplace_back(s.key, utf16z(b, p));
  }
  const std::string product(kobrethun::config::PRODUCT_NAME);
  const std::string version_text(kobrethun::config::APP_VERSION);
  // Comparing whole vectors pins the order and the exact count of five entries as well as their
  // text.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"CompanyName", std::string(kobrethun::config::COMPANY_NAME)},
                         {"FileDescription", product},
                         {"FileVersion", version_text},
                         {"ProductName", product},
                         {"ProductVersion", version_text}}));
  const Node& vars = root.children[1];
  EXPECT_EQ(vars.key, "VarFileInfo");
  ASSERT_EQ(vars.children.size(), 1u);
  EXPECT_EQ(vars.children[0].key, "Translation");
  EXPECT_EQ(u16(b, vars.children[0].value_at), 0x0000);
  // The two words, printed as hex digits, make up the string table's key "000004b0".
  EXPECT_EQ(u16(b, vars.children[0].value_at + 2), 0x04B0);
}

TEST(WindowsResources, IconGroupHoldsSixPngImagesInEnglish) {
  auto all = read_res(KOBRETHUN_APP_RES);
  const Resource* group = find(all, 14, 32512);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->language, 1033);
  const Bytes& g = group->data;
  // The image count sits at offset 4. The entries start at offset 6 and are 14 bytes each.
  ASSERT_EQ(u16(g, 4), 6);
  std::vector<int> sizes;
  for (int i = 0; i < 6; ++i) {
    std::size_t e = 6 + 14 * static_cast<std::size_t>(i);
    // A stored size byte of 0 stands for 256, so the largest icon compares as 256.
    int width = g.at(e) == 0 ? 256 : g.at(e);
    EXPECT_EQ(g.at(e + 1) == 0 ? 256 : g.at(e + 1), width);
    EXPECT_EQ(u16(g, e + 6), 32);  // bits per pixel
    // The 2-byte id at entry offset 12 names the separate image resource, which is looked up by
    // type 3.
    const Resource* icon = find(all, 3, u16(g, e + 12));
    ASSERT_NE(icon, nullptr);
    // Bytes 1 to 3 of a PNG signature spell "PNG". Byte 0 is skipped.
    EXPECT_EQ(std::string(icon->data.begin() + 1, icon->data.begin() + 4), "PNG");
    sizes.push_back(width);
  }
  // The entries must appear in this ascending order, not just contain these sizes.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(WindowsResources, ManifestDependsOnCommonControlsOnly) {
  auto all = read_res(KOBRETHUN_APP_RES);
  const Resource* manifest = find(all, 24, 1);
  ASSERT_NE(manifest, nullptr);
  std::string text(manifest->data.begin(), manifest->data.end());
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
  EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(text.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
  std::size_t dependencies = 0;
  // Counts occurrences: each hit restarts the search one byte later. The test accepts exactly one.
  for (std::size_t p = 0; (p = text.find("<dependentAssembly>", p)) != std::string::npos; ++p)
    ++dependencies;
  EXPECT_EQ(dependencies, 1u);
  // Streaming absent names which forbidden key was found.
  for (const char* absent : {"requestedExecutionLevel", "dpiAware", "dpiAwareness", "supportedOS"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

}  // namespace
