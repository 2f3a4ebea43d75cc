// The shell's parts that need no display: the generated asset table, serving, the policy, the
// grant resolution and check, and the program's configuration.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "installer_config/app_config.hpp"
#include "shell/acl.hpp"
#include "shell/asset_server.hpp"

namespace kobrethun::fixture {
// Generated tables for the test page, used next to config's product tables.
extern const std::span<const shell::EmbeddedAsset> EMBEDDED_ASSETS;
extern const std::span<const std::string_view> SCRIPT_HASHES;
extern const std::span<const shell::DocumentHashes> DOCUMENT_HASHES;
}  // namespace kobrethun::fixture

namespace kobrethun::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SHA-256 and base64 from GLib, not from the generator's library.
std::string independent_hash(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()),
                    static_cast<gssize>(data.size()));
  // SHA-256 gives 32 bytes, and len is set to the number actually written.
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  // For example, 32 bytes encode to 44 base64 characters, so the result is 8 + 44 + 1 = 53
  // characters long, the length checked below.
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

// One generated asset set together with the directory that holds the files it was built from.
struct Table {
  const char* name;
  std::span<const EmbeddedAsset> records;
  std::span<const std::string_view> script_hashes;
  std::span<const DocumentHashes> documents;
  fs::path root;
};

std::vector<Table> tables() {
  return {{"fixture", fixture::EMBEDDED_ASSETS, fixture::SCRIPT_HASHES, fixture::DOCUMENT_HASHES,
           fs::path(KOBRETHUN_SOURCE_DIR) / "tests/shell/fixtures/page"},
          {"product", config::EMBEDDED_ASSETS, config::SCRIPT_HASHES, config::DOCUMENT_HASHES,
           fs::path(KOBRETHUN_SOURCE_DIR) / "installer-gui/page"}};
}

TEST(AssetTable, EveryRecordDecodesToItsFileAndTheScriptHashMatches) {
  for (const auto& t : tables()) {
    SCOPED_TRACE(t.name);
    // At least a document, a script and a style sheet.
    ASSERT_GE(t.records.size(), 3u);
    std::string script;
    for (const auto& r : t.records) {
      SCOPED_TRACE(std::string(r.path));
      auto decoded = brotli_decode(r.brotli);
      ASSERT_TRUE(decoded) << decoded.error();
      // Record paths begin with "/", so the first character is dropped; an absolute path would
      // make operator/ replace the root.
      std::string on_disk = read(t.root / std::string(r.path.substr(1)));
      EXPECT_EQ(*decoded, on_disk);
      // The low nibble is the 22-bit window; a file that compresses is one last meta-block, so
      // the stream opens with 0x1B. (A tiny file is stored, which takes a second block.)
      EXPECT_EQ(r.brotli[0] & 0x0F, 0x0B);
      // The single-block check applies only when compression made the data smaller.
      if (r.brotli.size() < on_disk.size()) {
        EXPECT_EQ(r.brotli[0], 0x1B);
      }
      // The last .js record's file becomes the script that the single script hash must cover.
      if (r.path.ends_with(".js"))
        script = on_disk;
    }
    ASSERT_EQ(t.script_hashes.size(), 1u);
    EXPECT_EQ(t.script_hashes[0], independent_hash(script));
    EXPECT_EQ(t.script_hashes[0].size(), 53u);
    ASSERT_EQ(t.documents.size(), 1u);
    EXPECT_EQ(t.documents[0].path, "/index.html");
    // The one document carries no hashes of its own.
    EXPECT_TRUE(t.documents[0].hashes.empty());
  }
}

TEST(AssetTable, ProductTableHoldsExactlyThePagePaths) {
  std::vector<std::string> paths;
  for (const auto& r : config::EMBEDDED_ASSETS)
    paths.emplace_back(r.path);
  // Sorted so the comparison does not depend on the table's order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/index-DN05XShr.css",
                                             "/assets/index-fcp4l0-t.js", "/index.html"}));
}

TEST(BrotliDecode, RejectsDamagedStreams) {
  // A stream cut short by one byte, a stream with one extra zero byte and four bytes of 0xff must
  // each fail to decode.
  auto record = fixture::EMBEDDED_ASSETS[0].brotli;
  std::vector<std::uint8_t> truncated(record.begin(), record.end() - 1);
  EXPECT_FALSE(brotli_decode(truncated));
  std::vector<std::uint8_t> trailing(record.begin(), record.end());
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(garbage));
}

TEST(AssetServer, ResolvesPathsAndSendsThePolicyWithTheDocumentOnly) {
  AssetServer server({fixture::EMBEDDED_ASSETS, fixture::SCRIPT_HASHES, fixture::DOCUMENT_HASHES},
                     std::string(config::PAGE_CSP));
  // The product's base policy with the fixture's one script hash added to its script-src.
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
      std::string(fixture::SCRIPT_HASHES[0]);
  // Only exact, case-sensitive asset paths are served as themselves, with their own type and no
  // policy. Every other request, including one with a query string, gets the document with the
  // policy.
  struct Case {
    const char* request;
    const char* served;
    const char* type;
    bool has_policy;
  } cases[] = {
      {"/index.html", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/assets/missing.js", "/index.html", "text/html", true},
      {"/somewhere/else", "/index.html", "text/html", true},
      {"/index.html?x=1", "/index.html", "text/html", true},
      {"/assets/app-test.js", "/assets/app-test.js", "text/javascript", false},
      {"/assets/app-test.css", "/assets/app-test.css", "text/css", false},
      {"/ASSETS/app-test.js", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = server.serve(c.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, c.served);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->csp.has_value(), c.has_policy);
    if (c.has_policy) {
      EXPECT_EQ(*r->csp, policy);
    }
    // The body must match the file behind the served path, not the requested one.
    EXPECT_EQ(r->body, read(fs::path(KOBRETHUN_SOURCE_DIR) / "tests/shell/fixtures/page" /
                            std::string(std::string_view(c.served).substr(1))));
  }
}

TEST(ComposeCsp, AddsHashesToAnExistingScriptSrcAndKeepsOtherDirectives) {
  std::string_view hashes[] = {"'sha256-a'"};
  std::string_view inline_hashes[] = {"'sha256-b'"};
  // With no script-src in the base, one is appended as 'self' plus the hashes. With one present,
  // the hashes and then the inline hashes join it, and directives are rejoined with "; ".
  EXPECT_EQ(compose_csp("default-src 'self'", hashes, {}),
            "default-src 'self'; script-src 'self' 'sha256-a'");
  EXPECT_EQ(compose_csp("script-src 'self' ;img-src data:", hashes, inline_hashes),
            "script-src 'self' 'sha256-a' 'sha256-b'; img-src data:");
}

TEST(Catalogue, NineGroupsOf172CommandsWithAnAllowAndDenyEach) {
  std::size_t commands = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> sizes;
  // The group command counts 18+4+5+22+9+1+16+18+79 add up to 172, and the defaults
  // 8+4+5+22+9+1+16+4+28 add up to the 97 grants expected below.
  for (const auto& g : builtin_groups()) {
    commands += g.commands.size();
    sizes[std::string(g.name)] = {g.commands.size(), g.defaults.size()};
    // Every default of a group must be one of that group's own commands.
    for (auto d : g.defaults)
      EXPECT_NE(std::find(g.commands.begin(), g.commands.end(), d), g.commands.end()) << d;
  }
  EXPECT_EQ(commands, 172u);
  std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"app", {18, 8}},   {"event", {4, 4}},    {"image", {5, 5}},
      {"menu", {22, 22}}, {"path", {9, 9}},     {"resources", {1, 1}},
      {"tray", {16, 16}}, {"webview", {18, 4}}, {"window", {79, 28}}};
  EXPECT_EQ(sizes, expected);
  std::size_t allow = 0, deny = 0;
  // Each command must have exactly one allow and one deny identifier in the catalogue, giving 172
  // of each.
  for (const auto& p : permission_catalogue()) {
    allow += p.identifier.find(":allow-") != std::string::npos;
    deny += p.identifier.find(":deny-") != std::string::npos;
  }
  EXPECT_EQ(allow, 172u);
  EXPECT_EQ(deny, 172u);
}

TEST(Grants, MainWindowGrantResolvesToThe97DefaultCommands) {
  Capability record = config::main_window_grant();
  // Resolves the default set into one grant per default command, each for the window label "main"
  // and for local content.
  auto grants = resolve_grants(std::span(&record, 1));
  ASSERT_TRUE(grants) << grants.error();
  EXPECT_EQ(grants->size(), 97u);
  for (const auto& g : *grants) {
    EXPECT_EQ(g.window_pattern, "main");
    EXPECT_TRUE(g.local);
  }
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|toggle_maximize", "main", true, false},
      {"plugin:webview|webview_close", "main", true, false},
      {"plugin:app|default_window_icon", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "mainx", true, false},
      {"plugin:event|listen", "main", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed(*grants, c.command, c.label, c.local, "https://example.com/"), c.allowed)
        << c.command << " from " << c.label << (c.local ? "" : " (remote)");
}

TEST(Grants, DenialsWinAndUnknownPermissionsAreErrors) {
  Capability record = config::main_window_grant();
  record.denied = {"core:event:deny-listen", "core:window:default"};
  auto grants = resolve_grants(std::span(&record, 1));
  ASSERT_TRUE(grants) << grants.error();
  // Denying one command removes 1 grant, and denying the whole window default set removes its 28:
  // 97 - 1 - 28 = 68.
  EXPECT_EQ(grants->size(), 97u - 1 - 28);
  EXPECT_FALSE(is_allowed(*grants, "plugin:event|listen", "main", true, ""));
  EXPECT_FALSE(is_allowed(*grants, "plugin:window|title", "main", true, ""));
  EXPECT_TRUE(is_allowed(*grants, "plugin:event|unlisten", "main", true, ""));

  record.denied = {};
  // A misspelt permission makes the whole resolution fail, and the message names it.
  record.permissions = {"core:window:allow-titel"};
  auto bad = resolve_grants(std::span(&record, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown permission core:window:allow-titel");
}

TEST(Grants, LabelPatternsAreGlobs) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "Main"));
  EXPECT_TRUE(glob_match("main-*", "main-2"));
  EXPECT_TRUE(glob_match("*", ""));
  // "?" stands for exactly one character, so "m?in" needs four characters and cannot match the
  // three of "man".
  EXPECT_FALSE(glob_match("m?in", "man"));
}

TEST(Messages, NameTheCommandAsSent) {
  EXPECT_EQ(not_allowed_message("plugin:window|close"),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(not_found_message("Status"), "Command Status not found");
}

TEST(SemVer, ParsesStrictly) {
  auto v = parse_semver("1.3.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 3, 5, "", ""}));
  auto full = parse_semver("2.0.0-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  EXPECT_EQ(full->to_string(), "2.0.0-rc.1+build.7");
  // Missing or extra parts, leading zeros, a prefix, empty pre-release or build parts and a
  // component too large for its integer are all refused.
  for (const char* bad : {"", "1.3", "1.3.5.0", "01.3.5", "v1.3.5", "1.3.5-", "1.3.5-01", "1..5",
                          "1.3.x", "1.3.5+", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, CarriesTheProgramsIdentityWindowPolicyAndGrants) {
  auto context = config::build_app_context(config::embedded_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "KobreThun Setup (runtime)");
  EXPECT_EQ(context->identifier.size(), 42u);
  EXPECT_EQ(context->csp.size(), 52u);
  const WindowConfig& w = context->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "KobreThun Setup (runtime)");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(720, 560));
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_TRUE(w.resizable && w.maximizable);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_EQ(context->package.version, (SemVer{1, 3, 5, "", ""}));
  EXPECT_EQ(context->package.name, "KobreThun Setup (runtime)");
  EXPECT_EQ(context->package.crate_name, "kobrethun-runtime-installer-gui");
  EXPECT_TRUE(context->package.authors.empty());
  ASSERT_EQ(context->window_icon.size(), 6u);
  for (const auto& icon : context->window_icon) {
    ASSERT_GE(icon.png.size(), 24u);
    // The PNG signature has "PNG" at bytes 1 to 3, and the IHDR width occupies bytes 16 to 19.
    // Only its low two bytes are compared with the icon's size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.png.data()) + 1, 3), "PNG");
    // IHDR width, big-endian
    EXPECT_EQ((icon.png[18] << 8) | icon.png[19], icon.size);
  }
  // Exactly one capability, for the "main" window, granting "core:default" and denying nothing.
  ASSERT_EQ(context->capabilities.size(), 1u);
  EXPECT_EQ(context->capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(context->capabilities[0].permissions, std::vector<std::string>{"core:default"});
  EXPECT_TRUE(context->capabilities[0].denied.empty());
}

}  // namespace
}  // namespace kobrethun::shell
