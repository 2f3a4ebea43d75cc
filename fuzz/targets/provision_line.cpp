#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "runtime_installer/setup/provision_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = kobrethun::parse_provision_line(line);
  // A line end still attached must not change what the line says.
  if (line.find_first_of("\r\n") == line.npos) {
    FUZZ_CHECK(kobrethun::parse_provision_line(std::string(line) + "\n") == parsed);
    FUZZ_CHECK(kobrethun::parse_provision_line(std::string(line) + "\r\n") == parsed);
  }
  return 0;
}
