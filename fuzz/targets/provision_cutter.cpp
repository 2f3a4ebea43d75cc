#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "runtime_installer/flow/provision_output.hpp"

// The script's output arrives in reads of any size; a small line limit reaches the dropping path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto max_line = input.ConsumeIntegralInRange<std::size_t>(1, 256);
  kobrethun::ProvisionLineCutter cutter(max_line);
  while (input.remaining_bytes() > 0) {
    const auto chunk_size = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string chunk = input.ConsumeBytesAsString(chunk_size);
    for (const std::string& line : cutter.feed(chunk))
      FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(cutter.pending_size() <= max_line);
  }
  return 0;
}
