#include "runtime_installer/flow/install_sequence.hpp"

#include "runtime_installer/flow/download.hpp"
#include "runtime_installer/flow/provisioner.hpp"
#include "runtime_installer/flow/url_rules.hpp"
#include "runtime_installer/http/http_text.hpp"
#include "runtime_installer/http/trust_scope.hpp"
#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/bundle_verification.hpp"
#include "runtime_installer/setup/checksum_list.hpp"
#include "runtime_installer/setup/in_progress_record.hpp"
#include "runtime_installer/setup/manifest.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/sha256.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "runtime_installer/text/text.hpp"
#include "runtime_installer/wsl/console_decode.hpp"
#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

#include "platform/environment.hpp"
#include "platform/remove_tree.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kobrethun {

namespace fs = std::filesystem;

namespace {

using Error = EngineError;

std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected(std::move(error));
}

void remove_work_dir(const fs::path& dir) {
  std::error_code ignored;
  platform::remove_tree(dir, ignored);
}

// Refuses a host that cannot run the distribution; true when the distribution is already there
// and this installer may continue it. A slow host may keep each query waiting for seconds, so the
// cancel flag is read through them.
EngineResult<bool> check_host(const InstallSettings& settings, const std::atomic<bool>& cancel) {
  const HostProbe probe = probe_host(settings.wsl_poll, &cancel);
  if (cancel_requested(cancel))
    return fail(Error::Cancelled{});
  switch (classify_host(probe)) {
    case HostReadiness::RestartRequired:
      return fail(Error::RebootPending{restart_reasons(probe)});
    case HostReadiness::WslMissing:
      return fail(Error::EngineMissing{});
    case HostReadiness::Ready:
      break;
  }
  const DistroQuery query = distro_state(settings.wsl_poll, &cancel);
  if (cancel_requested(cancel))
    return fail(Error::Cancelled{});
  if (!query.ran)
    return fail(Error::EngineMissing{});
  if (query.state == DistroState::Absent)
    return false;
  // Only a distribution this installer imported may be continued: taking over another one could
  // destroy its data.
  if (!read_setup_json(setup_json_path()) && !resumable_import(queried_distro_name().value_or("")))
    return fail(Error::DistroWithoutRecord{});
  return true;
}

EngineResult<std::string> published_image_checksum(const InstallSettings& settings) {
  const auto answer =
      http_get_text(settings.config.image_feed_base + "SHA256SUMS", settings.config);
  if (!answer) {
    switch (answer.error().stage) {
      case HttpTextError::Stage::Request:
        return fail(Error::Image{"SHA256SUMS fetch failed: " + answer.error().text});
      case HttpTextError::Stage::Status:
        return fail(Error::Image{"SHA256SUMS HTTP error: " + answer.error().text});
      case HttpTextError::Stage::Body:
        return fail(Error::Image{"SHA256SUMS read error: " + answer.error().text});
    }
  }
  const std::string body = utf8_lossy(answer->body);
  const auto cut = split_lines(body);
  const std::vector<std::string> lines(cut.begin(), cut.end());
  auto published = find_image_checksum(lines);
  if (!published) {
    return fail(Error::Image{"SHA256SUMS has no entry for " + std::string(IMAGE_FILE_NAME)});
  }
  return *std::move(published);
}

// Checks the downloaded image's size and the feed's checksum. An image refused for its own bytes
// is deleted: a Retry would otherwise resume it, get nothing new, and fail the same way.
EngineResult<void> check_image(const fs::path& image, std::uint64_t size,
                               const InstallSettings& settings) {
  std::error_code ec;
  if (size < MIN_IMAGE_BYTES) {
    fs::remove(image, ec);
    return fail(Error::Image{"the Ubuntu WSL image download is only " + std::to_string(size) +
                             " bytes (expected >" + std::to_string(MIN_IMAGE_BYTES) +
                             "); the download source may be unavailable"});
  }
  const auto published = published_image_checksum(settings);
  if (!published)
    return fail(published.error());
  const auto actual = sha256_file_hex(image);
  if (!actual) {
    return fail(Error::Image{"cannot re-read the image for hashing: " + actual.error().message()});
  }
  if (!equals_ascii_ci(*published, *actual)) {
    fs::remove(image, ec);
    return fail(Error::Image{"Ubuntu WSL image SHA256 mismatch (published " + *published +
                             ", actual " + *actual + ")"});
  }
  return {};
}

// Downloads the Ubuntu image, checks it, and imports it as the distribution.
EngineResult<void> import_image(const ProgressSink& sink, const std::atomic<bool>& cancel,
                                const fs::path& work_dir, const InstallSettings& settings) {
  const fs::path image = work_dir / IMAGE_FILE_NAME;
  const auto size = download_to_file(settings.config.image_feed_base + std::string(IMAGE_FILE_NAME),
                                     image, sink, cancel, false, settings.config);
  if (!size)
    return fail(size.error());
  if (auto checked = check_image(image, *size, settings); !checked)
    return checked;

  sink(ProgressEvent::Importing{});
  const fs::path location = distro_location_dir();
  std::error_code ec;
  fs::create_directories(location, ec);
  if (ec)
    return fail(Error::Wsl{"the distro location directory cannot be created"});

  const WslOutcome outcome = run_wsl(import_args(path_text(location), path_text(image)),
                                     IMPORT_TIMEOUT, settings.wsl_poll);
  if (outcome.is<WslOutcome::TimedOut>())
    return fail(Error::Wsl{"wsl --import timed out"});
  if (const auto* failed = outcome.get_if<WslOutcome::Failed>()) {
    return fail(Error::Wsl{wsl_error_text(failed->error)});
  }
  const WslOutput& output = outcome.get_if<WslOutcome::Exited>()->output;
  if (output.code == 0) {
    fs::remove(image, ec);
    // Without the record a later run could not continue this distribution; the install itself
    // goes on either way, and a state root that cannot take it fails at setup.json.
    (void)write_in_progress_record(
        in_progress_record_path(),
        InProgressRecord{std::string(DISTRO_NAME), std::string(BUNDLE_VERSION)});
    return {};
  }
  const std::string errors = decode_console_output(output.stderr_bytes);
  const std::string upper = ascii_upper(errors);
  if (upper.find("ALREADY_EXISTS") != std::string::npos ||
      upper.find("ALREADY EXISTS") != std::string::npos) {
    return fail(Error::DistroWithoutRecord{});
  }
  if (auto reasons = restart_required_after(ascii_lower(errors), settings.wsl_poll)) {
    return fail(Error::RebootPending{*std::move(reasons)});
  }
  return fail(Error::Wsl{"wsl --import failed with exit code " + std::to_string(output.code)});
}

// Downloads the five bundle files into the work directory. The step is announced before the
// first transfer; each later file is announced by its own figures, so the row keeps a finished
// file's whole count until they come.
EngineResult<void> download_bundle(const ProgressSink& sink, const std::atomic<bool>& cancel,
                                   std::string_view base_url, const fs::path& work_dir,
                                   const InstallSettings& settings) {
  const bool allow_loopback = is_loopback_mirror_url(base_url);
  const std::vector<std::string> names = bundle_file_names();
  for (const std::string& name : names) {
    if (cancel_requested(cancel))
      return fail(Error::Cancelled{});
    if (name == names.front())
      sink(ProgressEvent::Download{std::nullopt, 0, name});
    const auto size = download_to_file(std::string(base_url) + name, work_dir / name, sink, cancel,
                                       allow_loopback, settings.config);
    if (!size)
      return fail(size.error());
  }
  return {};
}

// Boots the distribution once. Only a runner failure stops the install; a slow or failing first
// boot is left to the provisioning run to report.
EngineResult<void> first_boot(const InstallSettings& settings) {
  const WslOutcome outcome =
      run_wsl(boot_check_args(DISTRO_NAME), BOOT_CHECK_TIMEOUT, settings.wsl_poll);
  const auto* failed = outcome.get_if<WslOutcome::Failed>();
  if (failed == nullptr)
    return {};
  const std::string text = wsl_error_text(failed->error);
  if (auto reasons = restart_required_after(ascii_lower(text), settings.wsl_poll)) {
    return fail(Error::RebootPending{*std::move(reasons)});
  }
  return fail(Error::Wsl{text});
}

bool systemd_not_ready(const EngineError& error) {
  const auto* provision = std::get_if<Error::Provision>(&error.value);
  return provision != nullptr && provision->step == 1 &&
         ascii_lower(provision->message).find("systemd") != std::string::npos;
}

// Writes setup.json, the proof of a finished install, and drops the in-progress record.
EngineResult<void> write_record(const BundleManifest& manifest) {
  auto written = write_setup_json(setup_json_path(),
                                  SetupJson{std::string(BUNDLE_VERSION), std::string(DISTRO_NAME),
                                            manifest_repo_commit(manifest), provisioned_at_now()});
  if (written) {
    // setup.json now speaks for the distribution; a record left behind is never read again.
    std::error_code ec;
    fs::remove(in_progress_record_path(), ec);
  }
  return written;
}

}  // namespace

EngineResult<void> install_sequence(const ProgressSink& sink, const std::atomic<bool>& cancel,
                                    std::string_view base_url, const InstallSettings& settings) {
  // The image feed's checksum list and the image itself share one load of the trust store.
  const SharedTrustScope shared_trust(settings.config);
  const auto registered = check_host(settings, cancel);
  if (!registered)
    return fail(registered.error());

  // Both work directories and the state root are checked before anything lands in any of them.
  const fs::path work_dir = temp_work_dir("bundle");
  for (const fs::path& dir : {work_dir, temp_work_dir("provisioner")}) {
    if (auto made = make_private_work_dir(dir); !made)
      return fail(made.error());
  }
  if (auto made = make_private_state_root(); !made)
    return fail(made.error());

  if (!*registered) {
    if (auto imported = import_image(sink, cancel, work_dir, settings); !imported)
      return imported;
  }
  if (auto downloaded = download_bundle(sink, cancel, base_url, work_dir, settings); !downloaded) {
    return downloaded;
  }

  sink(ProgressEvent::Verifying{});
  const auto manifest = verify_bundle(work_dir, settings.config);
  if (!manifest) {
    // Resuming files that failed would only fetch the same bytes, or none; a retry starts afresh.
    std::error_code ec;
    for (const std::string& name : bundle_file_names())
      fs::remove(work_dir / name, ec);
    return fail(manifest.error());
  }

  sink(ProgressEvent::FirstBoot{});
  if (auto booted = first_boot(settings); !booted)
    return booted;

  const fs::path bundle_dir = extraction_dir();
  if (auto extracted =
          extract_bundle_step(work_dir / BUNDLE_TARBALL_NAME, bundle_dir, work_dir, settings.tar);
      !extracted) {
    return extracted;
  }

  auto provisioned = run_provisioner(bundle_dir, sink, cancel);
  if (!provisioned && systemd_not_ready(provisioned.error())) {
    // systemd may need a fresh start of the distribution after its first boot.
    run_wsl(terminate_args(), TERMINATE_TIMEOUT, settings.wsl_poll);
    platform::sleep_for(settings.restart_pause);
    run_wsl(boot_check_args(DISTRO_NAME), BOOT_CHECK_TIMEOUT, settings.wsl_poll);
    provisioned = run_provisioner(bundle_dir, sink, cancel);
    if (!provisioned) {
      remove_work_dir(work_dir);
      return provisioned;
    }
    if (auto written = write_record(*manifest); !written)
      return written;
    remove_work_dir(work_dir);
    return {};
  }
  if (!provisioned) {
    if (!provisioned.error().is<Error::Provision>())
      remove_work_dir(work_dir);
    return provisioned;
  }
  return write_record(*manifest);
}

EngineResult<void> run_install(const ProgressSink& sink, const std::atomic<bool>& cancel,
                               std::string_view base_url, const InstallSettings& settings) {
  auto result = install_sequence(sink, cancel, base_url, settings);
  if (result) {
    sink(ProgressEvent::Done{});
  } else {
    sink(ProgressEvent::Failed{engine_error_message(result.error())});
  }
  return result;
}

}  // namespace kobrethun
