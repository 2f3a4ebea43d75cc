/*
 * Reports the runtime's state to the page. status_reply reduces a RuntimeStatus to a state word,
 * plus the version and distro when the runtime is installed, and to_json writes the reply out.
 */
#include "installer_gui/status.hpp"

namespace kobrethun::gui {

namespace {

// Absent text becomes a default-constructed Json under its key, so bundleVersion and distro are
// always present.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

Json to_json(const StatusReply& reply) {
  Json out = Json::object();
  out["state"] = reply.state;
  out["bundleVersion"] = text_or_null(reply.bundle_version);
  out["distro"] = text_or_null(reply.distro);
  out["enginePresent"] = reply.engine_present;
  out["defaultBaseUrl"] = reply.default_base_url;
  out["defaultDistro"] = reply.default_distro;
  return out;
}

// A partial install reads as "failed" and an interrupted one as "resumable". Any other state that
// is not Installed reads as "not_installed". Version and distro are set only for an installed
// runtime.
StatusReply status_reply(const RuntimeStatus& status) {
  StatusReply reply;
  reply.engine_present = status.engine_present;
  if (const auto* installed = status.state.get_if<RuntimeState::Installed>()) {
    reply.state = "installed";
    reply.bundle_version = installed->bundle_version;
    reply.distro = installed->distro;
  } else if (status.state.is<RuntimeState::PartialInstall>()) {
    reply.state = "failed";
  } else if (status.state.is<RuntimeState::InterruptedInstall>()) {
    reply.state = "resumable";
  } else {
    reply.state = "not_installed";
  }
  return reply;
}

StatusReply status() {
  return status_reply(runtime_status());
}

}  // namespace kobrethun::gui
