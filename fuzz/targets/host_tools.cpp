/*
 * Splits the input into a name of at most 80 characters and a text, then runs every host-output
 * parser on the text; results are dropped, so only crashes count.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime_installer/wsl/distro.hpp"
#include "runtime_installer/wsl/host_probe.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

// What wsl.exe --list, dism.exe, sc.exe and reg.exe print, as the probe reads it after decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The name is taken first, so all remaining bytes become the parsed output.
  const std::string name = input.ConsumeRandomLengthString(80);
  const std::string text = input.ConsumeRemainingBytesAsString();
  (void)kobrethun::parse_distro_list(text, kobrethun::DISTRO_NAME);
  // With an empty name only the compiled-in DISTRO_NAME is tried.
  if (!name.empty())
    (void)kobrethun::parse_distro_list(text, name);
  (void)kobrethun::parse_feature_state(text);
  (void)kobrethun::parse_service_state(text);
  (void)kobrethun::reg_flag_set(text);
  (void)kobrethun::wsl_not_activated(text);
  return 0;
}
