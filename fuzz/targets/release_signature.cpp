/*
 * Passes fuzzer-chosen signed data of up to 4096 bytes and signature bytes to the release check
 * with the compiled-in engine config; the verdict is dropped, so only crashes are caught.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/setup/release_signature.hpp"

// A mirror chooses both the signed file and its signature file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string signed_data = input.ConsumeRandomLengthString(4096);
  const std::string signature = input.ConsumeRemainingBytesAsString();
  (void)kobrethun::verify_release_signature(signed_data, signature, "SHA256SUMS",
                                            kobrethun::EngineConfig::compiled_in());
  return 0;
}
