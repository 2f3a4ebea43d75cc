#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "installer_gui/install_step.hpp"
#include "installer_gui/shell_api.hpp"
#include "runtime_installer/engine_error.hpp"

namespace kobrethun::gui {

// What `install` rejects with; the page draws its failure or restart panel from it.
struct InstallFailure {
  std::string failure_class;
  std::optional<InstallStep> step;
  std::string headline;
  std::string guidance;
  std::string detail;
  bool reboot_required = false;

  friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// Keys sorted by name; step left out when absent.
Json to_json(const InstallFailure& failure);

struct FailureRow {
  std::string failure_class;
  std::string headline;
  std::string guidance;
};

// One row per EngineError kind, in kind order.
extern const std::array<FailureRow, EngineError::KIND_COUNT> FAILURE_CATALOGUE;

InstallFailure failure_from_engine_error(const EngineError& error, std::optional<InstallStep> step);

// The host part of a URL: no scheme, userinfo, port or path.
std::string url_host(std::string_view url);

}  // namespace kobrethun::gui
