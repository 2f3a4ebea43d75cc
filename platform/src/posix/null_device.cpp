#include "platform/null_device.hpp"

#include <fcntl.h>

namespace kobrethun::platform {

int open_null_device() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

}  // namespace kobrethun::platform
