// Run by CMake at configure time on the release key file. Prints "primaries=N" and, for the
// primary key, "fingerprint=HEX", "expires=SECONDS" (0: never) and "revoked=0|1", one per line.
// librnp judges a document signature by the key's validity when it was made, so a key that can
// expire or carries a revocation must not be built in.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS)
    return 3;
  rnp_input_t input = nullptr;
  rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                        false);
  const bool imported =
      rnp_import_keys(ffi, input, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr) == RNP_SUCCESS;
  rnp_input_destroy(input);
  if (!imported) {
    std::printf("primaries=0\n");
    rnp_ffi_destroy(ffi);
    return 0;
  }
  rnp_identifier_iterator_t iterator = nullptr;
  rnp_identifier_iterator_create(ffi, &iterator, "fingerprint");
  const char* fingerprint = nullptr;
  int primaries = 0;
  std::string report;
  while (rnp_identifier_iterator_next(iterator, &fingerprint) == RNP_SUCCESS && fingerprint) {
    rnp_key_handle_t key = nullptr;
    if (rnp_locate_key(ffi, "fingerprint", fingerprint, &key) != RNP_SUCCESS || !key)
      continue;
    bool primary = false;
    rnp_key_is_primary(key, &primary);
    if (primary) {
      ++primaries;
      std::uint32_t expires = 0;
      bool revoked = false;
      rnp_key_get_expiration(key, &expires);
      rnp_key_is_revoked(key, &revoked);
      report += "fingerprint=" + std::string(fingerprint) + "\nexpires=" + std::to_string(expires) +
                "\nrevoked=" + (revoked ? "1" : "0") + "\n";
    }
    rnp_key_handle_destroy(key);
  }
  rnp_identifier_iterator_destroy(iterator);
  rnp_ffi_destroy(ffi);
  std::printf("primaries=%d\n%s", primaries, report.c_str());
  return 0;
}
