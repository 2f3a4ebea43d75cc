#pragma once

#include <optional>
#include <string>

#include "installer_gui/shell_api.hpp"
#include "runtime_installer/build_config.hpp"
#include "runtime_installer/flow/runtime_status.hpp"

namespace kobrethun::gui {

// The built-in bundle base URL that the page offers for editing.
inline constexpr const char* DEFAULT_BASE_URL = build_config::DEFAULT_BASE_URL;
inline constexpr const char* DEFAULT_DISTRO = "kobrethun-ubuntu";

// What `status` answers. Absent texts are written as null.
struct StatusReply {
  std::string state;  // "not_installed", "installed" or "failed"
  std::optional<std::string> bundle_version;
  std::optional<std::string> distro;
  bool engine_present = false;
  std::string default_base_url = DEFAULT_BASE_URL;
  std::string default_distro = DEFAULT_DISTRO;

  friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

Json to_json(const StatusReply& reply);

// The page's view of what the engine found; a partial install shows as "failed".
StatusReply status_reply(const RuntimeStatus& status);

// The `status` command: one engine status query.
StatusReply status();

}  // namespace kobrethun::gui
