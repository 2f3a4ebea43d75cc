/*
 * Turns an engine error into the failure record the installer page shows. The error's kind picks a
 * row of FAILURE_CATALOGUE, which supplies the class, headline and guidance. The error's own
 * message becomes the detail, and the reboot flag comes from the RebootPending kind or from
 * restart wording in that message. to_json then writes the record out. url_host is called while
 * the catalogue is built, so the guidance text names the hosts of the configured URLs.
 */
#include "installer_gui/install_failure.hpp"

#include "runtime_installer/build_config.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun::gui {

std::string url_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // Cutting at the first '/', '?' or '#' before looking for '@' means an '@' in the path or query
  // is never taken for user info.
  url = url.substr(0, url.find_first_of("/?#"));
  // The last '@' ends the user info, so a password that itself contains '@' is dropped along with
  // it.
  if (const auto at = url.rfind('@'); at != std::string_view::npos)
    url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[')
    return std::string(url.substr(0, url.find(']') + 1));
  // With no port, find gives npos and substr keeps the whole host.
  return std::string(url.substr(0, url.find(':')));
}

// Rows are looked up by EngineError::kind_index(), so their order must follow the order of the
// kinds. Two rows share the "wsl" class, so the class alone does not tell which kind failed.
const std::array<FailureRow, EngineError::KIND_COUNT> FAILURE_CATALOGUE = {{
    {"engine", "The WSL2 engine is not installed on this host.",
     "Install it from an elevated (Administrator) terminal with `wsl --install --no-distribution` "
     "(Microsoft official source), then click Install again. This app does not elevate itself."},
    {"reboot-pending", "WSL is installed \u2014 a restart is required to finish the setup.",
     "Click \u201cRestart now\u201d to restart this machine and finish the setup, or I'll restart "
     "later \u2014 re-open KobreThun Setup to continue: the install resumes automatically where it "
     "stopped (the distro, the downloads, and the extraction all pick back up)."},
    {"image", "The Ubuntu WSL image download failed.",
     "Check the host's internet connection (the image comes from Canonical's " +
         url_host(build_config::UBUNTU_IMAGE_BASE) +
         " feed) and retry \u2014 the download resumes where it left off. If it keeps failing, a "
         "firewall or proxy may be blocking the download."},
    {"download", "The runtime bundle download failed.",
     "Check the host's internet connection (the bundle comes from " +
         url_host(build_config::DEFAULT_BASE_URL) +
         " over HTTPS) and retry \u2014 the download resumes where it left off. If you use a "
         "mirror, set the correct base URL in Advanced settings (the signature check still binds "
         "the content to the release key)."},
    {"verify", "The runtime bundle failed verification.",
     "The downloaded files do not match the KobreThun release signature \u2014 nothing was "
     "installed. Delete the partial download (it is in the temp dir) and retry. If this repeats, "
     "the download source may be compromised; do not use the runtime until it is resolved."},
    {"extract", "The runtime bundle could not be extracted.",
     "Free up disk space (the bundle extracts to C:\\ProgramData\\kobrethun) and make sure Windows "
     "Defender is not quarantining the temp files, then retry."},
    {"wsl", "A WSL step failed.",
     "Close other WSL-using apps, then retry. If it keeps failing, run `wsl --shutdown` from a "
     "terminal and retry once more; a reboot fixes most WSL engine issues."},
    {"wsl",
     "A WSL distro named kobrethun-ubuntu is already registered without an KobreThun setup "
     "record.",
     "This is a broken half-install. Uninstall the KobreThun runtime (from the desktop app's "
     "runtime section, or `wsl --unregister kobrethun-ubuntu` from an elevated terminal) and "
     "retry."},
    {"provision", "The in-distro provisioning failed.",
     "The runtime contract check failed inside the distro (the detail below says which step and "
     "why). Fix the cause (usually disk space or a blocked Ubuntu archive connection) and retry "
     "\u2014 provisioning resumes from where it left off."},
    {"cancelled", "The install was cancelled.",
     "Nothing was changed beyond the partial download. Click Install to resume \u2014 the "
     "download and provisioning pick up where they left off."},
    {"state", "The setup state file could not be written.",
     "Make sure C:\\ProgramData\\kobrethun is writable (this installer runs elevated) and retry."},
    {"refused", "The operation was refused.", "See the detail below for the reason, then retry."},
}};

// Only detail goes through utf8_lossy, because it carries the engine's message text; the other
// strings come from the catalogue. The "step" key is left out when the failure is tied to no step.
Json to_json(const InstallFailure& f) {
  Json out = Json::object();
  out["class"] = f.failure_class;
  out["detail"] = utf8_lossy(f.detail);
  out["guidance"] = f.guidance;
  out["headline"] = f.headline;
  out["rebootRequired"] = f.reboot_required;
  if (f.step)
    out["step"] = step_name(*f.step);
  return out;
}

InstallFailure failure_from_engine_error(const EngineError& error,
                                         std::optional<InstallStep> step) {
  // at() throws std::out_of_range for a kind index not below KIND_COUNT instead of reading past
  // the catalogue.
  const FailureRow& row = FAILURE_CATALOGUE.at(error.kind_index());
  std::string detail = engine_error_message(error);
  // A RebootPending error always needs a restart. Any other kind is scanned for restart wording;
  // for example, "Please REBOOT and retry" lowercases to contain "reboot" and sets the flag.
  bool reboot = error.is<EngineError::RebootPending>();
  if (!reboot) {
    // ASCII only: the locale must not change what counts as a reboot hint.
    const std::string lower = ascii_lower(detail);
    reboot = lower.find("reboot") != std::string::npos ||
             lower.find("restart the machine") != std::string::npos;
  }
  // The catalogue strings are copied, since the row stays in the catalogue. The detail is moved
  // because it is not used again.
  return InstallFailure{
      .failure_class = row.failure_class,
      .step = step,
      .headline = row.headline,
      .guidance = row.guidance,
      .detail = std::move(detail),
      .reboot_required = reboot,
  };
}

}  // namespace kobrethun::gui
