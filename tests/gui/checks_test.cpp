/*
 * Checks verify_summary against loopback sockets: one listening socket per probe, a port that was
 * opened and then given back so connects are refused, and a port that drops connects so the probe
 * runs into its time limit. A summary is compared either as compact JSON against a shared payload
 * example or, where timing varies, line by line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "gui_test_support.hpp"
#include "installer_gui/checks.hpp"
#include "loopback_socket.hpp"

namespace kobrethun::gui {
namespace {

using namespace std::chrono_literals;
using testing::payload_example;
using testing::DroppingPort;
using testing::Socket;

// A port that nothing listens on: taken, then given back.
std::uint16_t closed_port() {
  // The socket closes when s leaves scope, so the port it reports stays unused; the value listen
  // returns is taken as the bound port number.
  Socket s;
  return s.listen(1);
}

TEST(VerifySummary, LinesFollowTheTwoProbes) {
  Socket bridge, policy;
  const std::uint16_t bridge_port = bridge.listen(4);
  const std::uint16_t policy_port = policy.listen(4);
  const std::uint16_t nothing = closed_port();

  struct Row {
    std::uint16_t bridge, policy;
    std::string example;
  };
  for (const Row& row : {Row{nothing, nothing, "verify-summary-none"},
                         Row{bridge_port, nothing, "verify-summary-bridge-only"},
                         Row{bridge_port, policy_port, "verify-summary-all-pass"}}) {
    // Both sockets keep listening for the whole loop, so each row differs only in which port it
    // names.
    const VerifySummary summary = verify_summary({row.bridge, row.policy, 500ms});
    EXPECT_EQ(to_json(summary).dump(), payload_example(row.example));
  }
}

TEST(VerifySummary, PortThatDropsTheConnectFailsAtTheLimit) {
  const DroppingPort dropping;
  const std::uint16_t port = dropping.port();
  Socket bridge;
  const std::uint16_t bridge_port = bridge.listen(4);

  const auto start = std::chrono::steady_clock::now();
  const VerifySummary summary = verify_summary({bridge_port, port, 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  // A dropped connect must wait out the full 300 ms limit, yet finish well inside five times that
  // limit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // Of the ten lines, the last two follow the bridge and then the policy probe: the listening
  // bridge passes and the dropping policy port fails.
  ASSERT_EQ(summary.lines.size(), 10u);
  EXPECT_EQ(summary.lines[8].state, "pass");
  EXPECT_EQ(summary.lines[9].state, "fail");
  EXPECT_FALSE(summary.all_pass);
}

TEST(VerifySummary, ProductProbesTheRuntimesFixedPortsWithTwoSeconds) {
  const ProbeTargets product;
  EXPECT_EQ(product.bridge_port, 18083);
  EXPECT_EQ(product.policy_port, 18082);
  EXPECT_EQ(product.timeout, 2s);
}

}  // namespace
}  // namespace kobrethun::gui
