/*
 * Table-driven checks for the pure text functions of the WSL installer. These cover reading the
 * distro listing and validating the distro name, the wsl argument lists, and parsing the feature,
 * service and registry outputs. They also cover spotting the not-activated markers and classifying
 * a host from a whole probe. Each table pairs an input with the expected result and streams the
 * input on failure, so the failing row can be told apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "printers.hpp"
#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "runtime_installer/text/text.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

namespace kobrethun {
namespace {

using S = DistroState;

// Only a line naming the distro as a whole, case-sensitive token, or a line whose first key is
// "State", decides the result. Running and Stopped match in any case; any other state word
// (Installing, Starting) yields Absent. No deciding line yields nullopt.
TEST(ParseDistroList, Table) {
  const struct {
    const char* text;
    std::optional<DistroState> want;
  } cases[] = {
      {"  NAME                STATE           VERSION\r\n"
       "* kobrethun-ubuntu    Running         2\r\n",
       S::Running},
      {"  NAME STATE VERSION\n  Ubuntu Running 2\n  kobrethun-ubuntu STOPPED 2\n", S::Stopped},
      {"* kobrethun-ubuntu Installing 2\n", S::Absent},
      {"*kobrethun-ubuntu Running 2", S::Running},         // '*' glued to the name
      {"** kobrethun-ubuntu running", S::Running},         // a lone run of '*' is no name
      {"Kobrethun-Ubuntu Running 2\n", std::nullopt},      // case matters
      {"kobrethun-ubuntu-old Running 2\n", std::nullopt},  // whole tokens only
      // A line ending with the name decides nothing; the next one may.
      {"Default: kobrethun-ubuntu\nkobrethun-ubuntu Stopped\n", S::Stopped},
      {"kobrethun-ubuntu\nState: Running\n", S::Running},
      {"Name: other\n  STATE :  running  \n", S::Running},
      {"state: Starting\n", S::Absent},
      {"Status: Running\n", std::nullopt},
      {"\xC2\xA0kobrethun-ubuntu\xE3\x80\x80Running", S::Running},  // Unicode blanks
      {"  NAME STATE VERSION\n  Ubuntu Running 2\n", std::nullopt},
      {"", std::nullopt},
  };
  // The distro name passed is DISTRO_NAME, the same default that resolve_distro_name falls back
  // to.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_distro_list(c.text, DISTRO_NAME), c.want) << c.text;
  }
}

// An unset, empty or all-blank value falls back to the default name. Any other value is trimmed
// and then must be at most 64 characters of ASCII letters, digits, '.', '_' or '-', not starting
// with punctuation.
TEST(ResolveDistroName, Table) {
  // 64 characters is the longest accepted name; the row with one more 'a' must be rejected.
  const std::string max(64, 'a');
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> want;  // nullopt: InvalidInput
  } cases[] = {
      {std::nullopt, "kobrethun-ubuntu"},
      {"", "kobrethun-ubuntu"},
      {" \t\n", "kobrethun-ubuntu"},
      {"  My.Distro_2-x \r\n", "My.Distro_2-x"},
      {"\xE3\x80\x80"
       "Ubuntu",
       "Ubuntu"},  // trimmed like any other white space
      {max, max},
      {max + "a", std::nullopt},
      {"-distro", std::nullopt},
      {".distro", std::nullopt},
      {"_distro", std::nullopt},
      {"my distro", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"a;rm", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_distro_name(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value.value_or("<unset>");
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.value.value_or("<unset>");
      // Every rejection, whatever its cause, carries this one InvalidInput message.
      EXPECT_EQ(
          got.error(),
          WslError(WslError::InvalidInput{"WSL distro name must be a short alphanumeric token"}));
    }
  }
}

// import_args places the default distro name before the install directory and the image path, and
// pins WSL version 2. terminate_args takes no argument and always names the default distro.
TEST(WslCommands, ArgumentLists) {
  EXPECT_EQ(DISTRO_NAME, "kobrethun-ubuntu");
  EXPECT_EQ(import_args("C:\\ProgramData\\kobrethun\\wsl\\ubuntu", "C:\\t\\image.wsl"),
            (std::vector<std::string>{"--import", "kobrethun-ubuntu",
                                      "C:\\ProgramData\\kobrethun\\wsl\\ubuntu", "C:\\t\\image.wsl",
                                      "--version", "2"}));
  // The boot check runs the no-op `true` inside the distro, so only whether the distro starts
  // matters.
  EXPECT_EQ(boot_check_args("kobrethun-ubuntu"),
            (std::vector<std::string>{"-d", "kobrethun-ubuntu", "--", "true"}));
  EXPECT_EQ(terminate_args(), (std::vector<std::string>{"--terminate", "kobrethun-ubuntu"}));
}

// The "State" key matches in any case, with or without blanks around the colon. "Disabled with
// Payload Removed" and "Not Present" count as Disabled. Pending states, other keys and error texts
// give Unknown.
TEST(HostTexts, FeatureState) {
  using F = FeatureState;
  const struct {
    const char* text;
    FeatureState want;
  } cases[] = {
      {"Feature Name : VirtualMachinePlatform\r\nState : Enabled\r\n", F::Enabled},
      {"State : Disabled\r\n", F::Disabled},
      {"  state:Disabled with Payload Removed", F::Disabled},
      {"State : Not Present", F::Disabled},
      {"State : Enable Pending", F::Unknown},
      {"State : Disable Pending", F::Unknown},
      {"Description : Disabled by policy\r\nState : Enabled", F::Enabled},  // other keys skipped
      {"Status : Disabled", F::Unknown},
      {"Error: 740\r\nElevated permissions are required", F::Unknown},
      {"", F::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_feature_state(c.text), c.want) << c.text;
}

// After the "STATE :" key come a numeric code, at least one blank or tab, and the name in any
// case. A missing service (error 1060) is grouped with a stopped one, and pending states give
// Unknown.
TEST(HostTexts, ServiceState) {
  using V = ServiceState;
  const struct {
    const char* text;
    ServiceState want;
  } cases[] = {
      {"SERVICE_NAME: wslservice\r\n        STATE              : 1  STOPPED \r\n",
       V::StoppedOrMissing},
      {"        STATE              : 4  RUNNING \r\n", V::Running},
      {"STATE : 4\tRunning", V::Running},
      {"[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed "
       "service.\r\n",
       V::StoppedOrMissing},
      {"STATE : 2  START_PENDING", V::Unknown},
      {"STATE : 3  STOP_PENDING", V::Unknown},
      {"STATE : 4RUNNING", V::Unknown},  // at least one blank
      {"", V::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_service_state(c.text), c.want) << c.text;
}

// True only for a REG_DWORD (type in any case) whose value is exactly 0x1 with a lowercase x. 0X1,
// 0x10 and REG_SZ values are all false.
TEST(HostTexts, RegFlag) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\...\\RebootRequired\r\n    RebootRequired    REG_DWORD    0x1\r\n",
       true},
      {"    Pending    reg_dword    0x1   \r\n", true},
      {"    Pending    REG_DWORD    0x0\r\n", false},
      {"    Pending    REG_DWORD    0X1\r\n", false},
      {"    Pending    REG_SZ    0x1\r\n", false},
      {"    Pending    REG_DWORD    0x10\r\n", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg_flag_set(c.text), c.want) << c.text;
}

// Each of the six markers is found as a substring anywhere in the text, ignoring ASCII case.
TEST(HostTexts, NotActivatedMarkersIgnoreAsciiCase) {
  EXPECT_EQ(NOT_ACTIVATED_MARKERS.size(), 6u);
  for (const char* text :
       {"WSL is NOT INSTALLED", "the binary is missing", "Enable the VIRTUAL MACHINE PLATFORM",
        "Hypervisor has not been detected", "Error code: Wsl/0x80370102", "Error: 0x8007139F"}) {
    EXPECT_TRUE(wsl_not_activated(text)) << text;
  }
  EXPECT_FALSE(wsl_not_activated("Default Version: 2"));
  EXPECT_FALSE(wsl_not_activated(""));
}

// The listing defaults to exit 0 with empty text, so only the status text can carry a marker
// unless a test sets the listing itself.
HostProbe full_probe(int status_code, std::string status_text, bool cbs, bool wu,
                     std::string feature = "", std::string service = "") {
  HostProbe p;
  p.status = {status_code, std::move(status_text)};
  p.listing = {0, ""};
  p.cbs_restart_pending = cbs;
  p.wu_restart_required = wu;
  p.feature_text = std::move(feature);
  p.service_text = std::move(service);
  return p;
}

// The rows show the rule: a restart is required only when a CBS or Windows Update flag is set and
// some sign shows WSL is not active. A sign is a marker, a Disabled feature or a stopped service.
// Without both a flag and a sign, a failed status gives WslMissing, even on exit 0.
TEST(ClassifyHost, RulesAndReasons) {
  using R = HostReadiness;
  const std::string stopped = "STATE : 1  STOPPED";
  const std::string running = "STATE : 4  RUNNING";
  const struct {
    const char* name;
    HostProbe probe;
    HostReadiness want;
    const char* reasons;  // checked for RestartRequired only
  } cases[] = {
      {"fast path", full_probe(0, "Default Version: 2", false, false), R::Ready, ""},
      {"time-out without flags", full_probe(-1, "", false, false, "State : Disabled", stopped),
       R::WslMissing, ""},
      {"CBS and marker", full_probe(1, "Error code: Wsl/0x80370102", true, false),
       R::RestartRequired,
       "a Windows (CBS) restart is pending; WSL reports it is not yet activated"},
      {"both flags, no sign", full_probe(1, "", true, true, "State : Enable Pending", running),
       R::WslMissing, ""},
      {"both flags, every sign",
       full_probe(1, "not installed", true, true, "State : Disabled", stopped), R::RestartRequired,
       "a Windows (CBS) restart is pending; Windows Update is waiting for a restart; WSL reports "
       "it is not yet activated, the Virtual Machine Platform feature is not enabled yet, the WSL "
       "service (wslservice) is not running yet"},
      {"WU and stopped service", full_probe(1, "", false, true, "", stopped), R::RestartRequired,
       "Windows Update is waiting for a restart; the WSL service (wslservice) is not running yet"},
      {"exit 0 with a marker", full_probe(0, "binary is missing", true, false), R::RestartRequired,
       "a Windows (CBS) restart is pending; WSL reports it is not yet activated"},
  };
  // The reasons list the flags first, then the signs, with "; " between groups and ", " between
  // signs.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_host(c.probe), c.want) << c.name;
    if (c.want == R::RestartRequired) {
      EXPECT_EQ(restart_reasons(c.probe), c.reasons) << c.name;
    }
  }
  // A marker in the listing text counts as well as one in the status text.
  HostProbe marker_in_listing = full_probe(1, "", false, true);
  marker_in_listing.listing.text = "HYPERVISOR HAS NOT BEEN DETECTED";
  EXPECT_EQ(classify_host(marker_in_listing), R::RestartRequired);

  // With no flag and no sign, the reasons fall back to a generic sentence.
  EXPECT_EQ(restart_reasons(full_probe(1, "", false, false)),
            "a Windows restart is pending; WSL is not yet activated");
}

}  // namespace
}  // namespace kobrethun
