/*
 * Builds the program's fixed window, grant and asset tables and gathers them into the shell
 * context, checking the compiled-in version and development URL on the way.
 */
#include "installer_config/app_config.hpp"

#include <iostream>

namespace kobrethun::config {

std::span<const std::uint8_t> icon_file(std::string_view stem);  // generated

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 720;
  w.height = 560;
  w.min_width = 640;
  w.min_height = 480;
  return w;
}

shell::Capability main_window_grant() {
  shell::Capability c;
  c.identifier = "main-window";
  c.windows = {"main"};
  c.local = true;
  c.permissions = {"core:default"};
  return c;
}

std::span<const std::uint8_t> icon_png(int size) {
  // The stem is the size written twice, so 48 asks icon_file for "48x48".
  return icon_file(std::to_string(size) + "x" + std::to_string(size));
}

shell::Assets embedded_assets() {
  return {EMBEDDED_ASSETS, SCRIPT_HASHES, DOCUMENT_HASHES};
}

std::expected<shell::Context, std::string> build_app_context(shell::Assets assets) {
  shell::Context c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(APP_VERSION);
  c.identifier = std::string(APP_IDENTIFIER);
  c.window = main_window();
  c.csp = std::string(PAGE_CSP);
  c.assets = assets;

  // Icons are all or nothing: the first missing size logs a warning, clears the sizes already
  // added and stops, leaving the window with no icon.
  for (int size : ICON_SIZES) {
    auto png = icon_png(size);
    if (png.empty()) {
      std::cerr << "[shell] warning: the " << size << " px window icon is missing\n";
      c.window_icon.clear();
      break;
    }
    c.window_icon.push_back({size, png});
  }

  // The version is parsed at run time, so a malformed APP_VERSION fails the whole context with the
  // parser's message prefixed.
  auto version = shell::parse_semver(APP_VERSION);
  if (!version)
    return std::unexpected("APP_VERSION: " + version.error());
  c.package.name = std::string(PRODUCT_NAME);
  c.package.version = *version;
  c.package.description = std::string(PACKAGE_DESCRIPTION);
  c.package.crate_name = std::string(PACKAGE_NAME);
  // Only the scheme of DEV_URL is checked; the rest of it is not read here.
  if (!DEV_URL.starts_with("http://") && !DEV_URL.starts_with("https://"))
    return std::unexpected("DEV_URL is not a URL");

  c.capabilities = {main_window_grant()};
  return c;
}

}  // namespace kobrethun::config
