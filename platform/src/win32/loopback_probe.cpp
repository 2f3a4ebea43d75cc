#include "platform/loopback_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kobrethun::platform {

namespace {

// Winsock is started once for the process and left running; WSACleanup at exit is not needed.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

struct Socket {
  SOCKET s;
  ~Socket() {
    if (s != INVALID_SOCKET)
      ::closesocket(s);
  }
};

}  // namespace

bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsock_ready())
    return false;
  Socket sock{
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
  if (sock.s == INVALID_SOCKET)
    return false;
  u_long non_blocking = 1;
  // Non-blocking, so connect returns at once and select can bound the wait.
  if (::ioctlsocket(sock.s, FIONBIO, &non_blocking) != 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  // WSAEWOULDBLOCK means the connection is under way; any other error ends the probe as a refusal.
  if (::WSAGetLastError() != WSAEWOULDBLOCK)
    return false;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so the attempt never ends before its limit.
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.s, &writable);
    FD_SET(sock.s, &failed);
    // For example, 1,500,250 microseconds left gives a timeval of 1 second and 500,250
    // microseconds.
    timeval tv{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
    // Winsock ignores the first argument.
    const int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == 0)
      continue;  // the loop ends once the deadline has passed
    if (ready < 0 || FD_ISSET(sock.s, &failed))
      return false;
    int error = 0;
    int len = sizeof error;
    // A failed connect can still report writable, so SO_ERROR must also be zero.
    return ::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 &&
           error == 0;
  }
}

}  // namespace kobrethun::platform
