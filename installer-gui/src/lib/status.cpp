#include "installer_gui/status.hpp"

namespace kobrethun::gui {

namespace {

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

}  // namespace kobrethun::gui
