/*
 * Tests how engine errors become install failure records: each error kind's class and headline,
 * the exact guidance texts, host extraction from URLs, the JSON form against shared payload
 * examples, and when a reboot is flagged. Most checks go through failure_from_engine_error, and
 * std::nullopt is passed where no install step is known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_test_support.hpp"
#include "installer_gui/install_failure.hpp"
#include "runtime_installer/build_config.hpp"

namespace kobrethun::gui {
namespace {

using testing::payload_example;
using E = EngineError;

TEST(FailureCatalogue, EveryKindHasItsClassAndHeadline) {
  // One row per error kind. The size check below ties this list to FAILURE_CATALOGUE, so a kind
  // added to the catalogue without a row here fails the test.
  const std::vector<std::pair<EngineError, std::pair<std::string, std::string>>> rows = {
      {E::EngineMissing{}, {"engine", "The WSL2 engine is not installed on this host."}},
      {E::RebootPending{"r"},
       {"reboot-pending", "WSL is installed \u2014 a restart is required to finish the setup."}},
      {E::Image{"x"}, {"image", "The Ubuntu WSL image download failed."}},
      {E::Download{"x"}, {"download", "The runtime bundle download failed."}},
      {E::Verify{"x"}, {"verify", "The runtime bundle failed verification."}},
      {E::Extract{"x"}, {"extract", "The runtime bundle could not be extracted."}},
      {E::Wsl{"x"}, {"wsl", "A WSL step failed."}},
      {E::DistroWithoutRecord{},
       {"wsl",
        "A WSL distro named kobrethun-ubuntu is already registered without an KobreThun setup "
        "record."}},
      {E::Provision{"m", 2}, {"provision", "The in-distro provisioning failed."}},
      {E::Cancelled{}, {"cancelled", "The install was cancelled."}},
      {E::State{"x"}, {"state", "The setup state file could not be written."}},
      {E::Refused{"x"}, {"refused", "The operation was refused."}},
  };
  ASSERT_EQ(rows.size(), FAILURE_CATALOGUE.size());
  for (const auto& [error, expected] : rows) {
    // No step is passed, so only class, headline and detail are compared; the detail must be the
    // engine's own message, unchanged.
    const InstallFailure f = failure_from_engine_error(error, std::nullopt);
    EXPECT_EQ(f.failure_class, expected.first);
    EXPECT_EQ(f.headline, expected.second);
    EXPECT_EQ(f.detail, engine_error_message(error));
  }
  // Two error kinds can share the wsl class, as the rows above show, but these two catalogue
  // entries must not give the same advice.
  EXPECT_NE(FAILURE_CATALOGUE[6].guidance, FAILURE_CATALOGUE[7].guidance);
}

// The texts are compared in full, so the doubled backslashes of the Windows paths and the em
// dashes must match byte for byte.
TEST(FailureCatalogue, GuidanceKeepsItsPunctuationAndNamesTheHosts) {
  EXPECT_EQ(FAILURE_CATALOGUE[5].guidance,
            "Free up disk space (the bundle extracts to C:\\ProgramData\\kobrethun) and make sure "
            "Windows Defender is not quarantining the temp files, then retry.");
  // The host is taken from the build's configured base URL, so a different image feed changes the
  // guidance without any edit to this expected string.
  EXPECT_EQ(FAILURE_CATALOGUE[2].guidance,
            "Check the host's internet connection (the image comes from Canonical's " +
                url_host(build_config::UBUNTU_IMAGE_BASE) +
                " feed) and retry \u2014 the download resumes where it left off. If it keeps "
                "failing, a firewall or proxy may be blocking the download.");
  EXPECT_EQ(FAILURE_CATALOGUE[3].guidance,
            "Check the host's internet connection (the bundle comes from " +
                url_host(build_config::DEFAULT_BASE_URL) +
                " over HTTPS) and retry \u2014 the download resumes where it left off. If you use "
                "a mirror, set the correct base URL in Advanced settings (the signature check "
                "still binds the content to the release key).");
  EXPECT_EQ(FAILURE_CATALOGUE[10].guidance,
            "Make sure C:\\ProgramData\\kobrethun is writable (this installer runs elevated) and "
            "retry.");
}

TEST(UrlHost, TakesOnlyTheHost) {
  // Rows cover a path, an IPv4 literal with a port, user info before '@' that is dropped, a
  // bracketed IPv6 literal that keeps its brackets, and a bare host with no path.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://downloads.kobrethun.com/install/windows/runtime/1.3.5/", "downloads.kobrethun.com"},
      {"https://cdimages.ubuntu.com/ubuntu-wsl/", "cdimages.ubuntu.com"},
      {"https://127.0.0.1:8443/feed/", "127.0.0.1"},
      {"https://user:pw@mirror.example:99/x", "mirror.example"},
      {"https://[::1]:8443/", "[::1]"},
      {"https://host", "host"},
  };
  // The URL is streamed into the failure message so that a failing row can be identified.
  for (const auto& [url, host] : rows)
    EXPECT_EQ(url_host(url), host) << url;
}

TEST(FailureRecord, JsonMatchesThePagesExamples) {
  struct Row {
    EngineError error;
    std::optional<InstallStep> step;
    std::string example;
  };
  // A row with a step carries it into the record; a row with std::nullopt has none, as in the
  // reboot-pending and engine-missing examples.
  const std::vector<Row> rows = {
      {E::Cancelled{}, InstallStep::Bundle, "failure-cancelled"},
      {E::Provision{"apt-get exited with 100", 2}, InstallStep::Provision, "failure-provision"},
      {E::RebootPending{"Virtual Machine Platform is enabled but not active"}, std::nullopt,
       "failure-reboot-pending"},
      {E::Wsl{"Please REBOOT to finish enabling WSL"}, InstallStep::Boot,
       "failure-wsl-reboot-hint"},
      {E::EngineMissing{}, std::nullopt, "failure-engine-missing"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_json(failure_from_engine_error(row.error, row.step)).dump(),
              payload_example(row.example));
  }
}

TEST(FailureRecord, RebootRequiredFollowsTheKindOrTheLowerCasedDetail) {
  // Any RebootPending sets the flag. Otherwise the lower-cased detail decides: "reboot" anywhere
  // counts, even for Download, while "restart" counts for the Wsl kind but not for the Download
  // row.
  const std::vector<std::pair<EngineError, bool>> rows = {
      {E::RebootPending{"anything at all"}, true},
      {E::Wsl{"Please REBOOT"}, true},
      {E::Wsl{"then Restart The Machine"}, true},
      {E::Download{"server rebooted mid-transfer"}, true},
      {E::Download{"restart the service"}, false},
      {E::Refused{"an install is already in progress"}, false},
      {E::Verify{"bad signature"}, false},
  };
  for (const auto& [error, reboot] : rows) {
    EXPECT_EQ(failure_from_engine_error(error, std::nullopt).reboot_required, reboot)
        << engine_error_message(error);
  }
  // From the preflight path: no step key, the record ends with rebootRequired.
  const InstallFailure refused =
      failure_from_engine_error(E::Refused{"an install is already in progress"}, std::nullopt);
  // Keys come out sorted and there is no step key, because std::nullopt was passed.
  EXPECT_EQ(
      to_json(refused).dump(),
      R"({"class":"refused","detail":"an install is already in progress","guidance":"See the detail below for the reason, then retry.","headline":"The operation was refused.","rebootRequired":false})");
}

}  // namespace
}  // namespace kobrethun::gui
