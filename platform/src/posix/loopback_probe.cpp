#include "platform/loopback_probe.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kobrethun::platform {

bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  // Any error other than a connection still in progress answers no at once.
  if (errno != EINPROGRESS)
    return false;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so the attempt never ends before its limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A zero limit thus answers no as soon as the connect has to wait.
    if (left.count() <= 0)
      return false;
    pollfd p{sock.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR))
      continue;  // the loop ends once the deadline has passed
    if (ready < 0)
      return false;
    // Writability only says the attempt ended; SO_ERROR tells whether it connected.
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

}  // namespace kobrethun::platform
