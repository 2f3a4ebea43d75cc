/*
 * Checks the exact one-line text that engine_error_message gives for every EngineError kind, and
 * that each kind keeps a fixed position given by kind_index. The table rows pair a constructed
 * error with its expected text, and the rows are listed in kind order, so row i must report index
 * i. Further tests pin step 0 of a provisioning failure and show wsl_error_text output nested
 * verbatim inside the Wsl template.
 */
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/wsl/wsl_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kobrethun {
namespace {

struct Row {
  EngineError error;
  std::string text;
};

// The rows are in kind order, so a new kind needs its row at the same position as its index, or
// every later row fails.
TEST(EngineError, EveryKindHasItsTextAndFixedPosition) {
  using E = EngineError;
  const std::vector<Row> rows = {
      {E::EngineMissing{},
       "WSL2 is not installed on this host. Install it from an elevated terminal with `wsl "
       "--install --no-distribution` (Microsoft official source), then retry. This app does not "
       "elevate itself."},
      {E::RebootPending{"CBS reboot pending"},
       "WSL is installed — a restart is required to finish the setup (a Windows restart is "
       "pending and WSL2 is not yet activated: CBS reboot pending). Restart the machine, then "
       "re-open KobreThun Setup (or re-run this installer) — it resumes automatically where it "
       "stopped."},
      {E::Image{"x"}, "Ubuntu WSL image: x"},
      {E::Download{"x"}, "download failed: x"},
      {E::Verify{"x"}, "bundle verification failed: x"},
      {E::Extract{"x"}, "bundle extraction failed: x"},
      {E::Wsl{"x"}, "wsl step failed: x"},
      {E::DistroWithoutRecord{},
       "a WSL distro named kobrethun-ubuntu is already registered but has no KobreThun setup "
       "record. Uninstall the KobreThun runtime (this also unregisters the distro) and retry."},
      {E::Provision{"boom", 3}, "provisioning step 3 failed: boom"},
      {E::Cancelled{}, "install cancelled by the operator"},
      {E::State{"x"}, "setup state: x"},
      {E::Refused{"an install is already in progress"}, "an install is already in progress"},
  };
  // This is ASSERT, not EXPECT, so a kind added without a row stops the test before the index
  // checks run.
  ASSERT_EQ(rows.size(), EngineError::KIND_COUNT);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].error.kind_index(), i);
    const std::string text = engine_error_message(rows[i].error);
    EXPECT_EQ(text, rows[i].text);
    // Each message must stay on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// The step number is printed as given, so 0 gives "step 0" with no offset.
TEST(EngineError, ProvisionFailureBeforeAnyStepShowsStepZero) {
  EXPECT_EQ(engine_error_message(EngineError::Provision{"no step", 0}),
            "provisioning step 0 failed: no step");
}

TEST(WslError, TextsNestInsideTheEngineWslTemplate) {
  EXPECT_EQ(wsl_error_text(WslError::InvalidInput{"bad"}), "invalid input: bad");
  EXPECT_EQ(wsl_error_text(WslError::WslStartFailed{"wsl timed out"}),
            "could not start the WSL runtime: wsl timed out");
  // The Wsl kind's text is "wsl step failed: " followed by wsl_error_text's whole output.
  const WslError unavailable = WslError::WslUnavailable{"wsl is not installed on this host"};
  EXPECT_EQ(engine_error_message(EngineError::Wsl{wsl_error_text(unavailable)}),
            "wsl step failed: WSL is unavailable: wsl is not installed on this host");
}

}  // namespace
}  // namespace kobrethun
