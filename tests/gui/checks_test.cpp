#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "gui_test_support.hpp"
#include "installer_gui/checks.hpp"

namespace kobrethun::gui {
namespace {

using namespace std::chrono_literals;
using testing::payload_example;

// A loopback socket of the test's own; closed on destruction.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { EXPECT_GE(fd_, 0); }
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Listens on an ephemeral port of 127.0.0.1; the kernel completes connects without accept.
  std::uint16_t listen(int backlog) {
    sockaddr_in addr = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in addr = loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  int fd_;
};

// A port that nothing listens on: taken, then given back.
std::uint16_t closed_port() {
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
    const VerifySummary summary = verify_summary({row.bridge, row.policy, 500ms});
    EXPECT_EQ(to_json(summary).dump(), payload_example(row.example));
  }
}

TEST(VerifySummary, PortThatDropsTheConnectFailsAtTheLimit) {
  // With a backlog of 0 the queue holds one connection that nobody accepts; further SYNs are
  // dropped, as by a silent firewall.
  Socket listener;
  const std::uint16_t port = listener.listen(0);
  Socket filler;
  ASSERT_TRUE(filler.connect(port));
  Socket bridge;
  const std::uint16_t bridge_port = bridge.listen(4);

  const auto start = std::chrono::steady_clock::now();
  const VerifySummary summary = verify_summary({bridge_port, port, 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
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
