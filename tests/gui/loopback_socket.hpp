#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace kobrethun::gui::testing {

// A loopback socket of the test's own; closed on destruction.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { EXPECT_TRUE(fd_); }

  // Listens on an ephemeral port of 127.0.0.1; the kernel completes connects without accept.
  std::uint16_t listen(int backlog) {
    sockaddr_in addr = loopback(0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in addr = loopback(port);
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  platform::UniqueFd fd_;
};

// A port whose connects hang until the caller's timeout. With a backlog of 0 the queue holds one
// connection that nobody accepts; further SYNs are dropped, as by a silent firewall.
class DroppingPort {
 public:
  DroppingPort() : port_(listener_.listen(0)) { EXPECT_TRUE(filler_.connect(port_)); }
  std::uint16_t port() const { return port_; }

 private:
  Socket listener_;
  Socket filler_;
  std::uint16_t port_;
};

}  // namespace kobrethun::gui::testing
