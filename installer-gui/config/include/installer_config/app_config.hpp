#pragma once

// The program's fixed configuration: identity, its one window, the page's policy and grants, the
// icons, and the application context built from them for the shell.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace kobrethun::config {

inline constexpr std::string_view PRODUCT_NAME = "KobreThun Setup (runtime)";
inline constexpr std::string_view APP_VERSION = "1.3.5";
inline constexpr std::string_view APP_IDENTIFIER = "com.velmorix42.kobrethun.runtime-installer";
inline constexpr std::string_view COMPANY_NAME = "velmorix42";

inline constexpr std::string_view PACKAGE_NAME = "kobrethun-runtime-installer-gui";
inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Standalone graphical installer of the KobreThun Windows runtime (WSL)";

inline constexpr std::string_view PAGE_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// Build-only settings: where a page development server would run and where a built page lies.
inline constexpr std::string_view DEV_URL = "http://localhost:1421";
inline constexpr std::string_view FRONTEND_DIST = "../dist";

// Icon files for packaging; the running program does not read them.
inline constexpr std::array<std::string_view, 5> PACKAGING_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The executable's icon group and the sizes it holds.
inline constexpr int ICON_GROUP = 32512;
inline constexpr int ICON_GROUP_LANGUAGE = 1033;
inline constexpr std::array<int, 6> ICON_SIZES = {16, 24, 32, 48, 64, 256};

shell::WindowConfig main_window();
shell::Capability main_window_grant();

// The embedded PNG of one icon size; empty when the size is not embedded.
std::span<const std::uint8_t> icon_png(int size);

// The page files as the build embedded them.
shell::Assets embedded_assets();

// The context `run` hands to the shell. Fails only when a compiled-in value does not parse.
std::expected<shell::Context, std::string> build_app_context(shell::Assets assets);

// Generated from installer-gui/page when the program is built.
extern const std::span<const shell::EmbeddedAsset> EMBEDDED_ASSETS;
extern const std::span<const std::string_view> SCRIPT_HASHES;
extern const std::span<const shell::DocumentHashes> DOCUMENT_HASHES;

}  // namespace kobrethun::config
