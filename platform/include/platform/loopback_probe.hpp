#pragma once

#include <chrono>
#include <cstdint>

namespace kobrethun::platform {

// Whether a TCP connection to 127.0.0.1:port is accepted within the limit. The connection is
// closed at once; nothing is sent or read.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace kobrethun::platform
