#pragma once

// The fixed application context the program hands to the shell: identity, the one window, the
// page's policy and assets, the icon, package information and the page's grants. Plain data, no
// toolkit in it, so the configuration can be built and checked without a display.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/semver.hpp"

namespace kobrethun::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool center = false;
  // Keyboard zoom is a browser feature; the shell only ever adds it on request.
  bool zoom_hotkeys_enabled = false;
};

// One page file: its path at the app origin and its bytes as one Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// Hashes of inline content allowed in one document.
struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct Assets {
  std::span<const EmbeddedAsset> records;
  std::span<const std::string_view> script_hashes;
  std::span<const DocumentHashes> document_hashes;
};

struct IconImage {
  int size = 0;  // square, in pixels
  std::span<const std::uint8_t> png;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string crate_name;  // the package's own name
};

// A grant record: which windows, from which content, may use which permission sets.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> webviews;
  bool local = true;  // the program's own content
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // granted permission or set identifiers
  std::vector<std::string> denied;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string csp;
  Assets assets;
  std::vector<IconImage> window_icon;  // empty: the window has no icon of its own
  PackageInfo package;
  std::vector<Capability> capabilities;
};

}  // namespace kobrethun::shell
