#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.hpp"
#include "runtime_installer/setup/setup_record.hpp"

namespace {

// One scratch file per process; parallel jobs each get their own.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    std::string name = (std::filesystem::temp_directory_path() / "kobrethun-fuzz-XXXXXX").string();
    const int fd = mkstemp(name.data());
    FUZZ_CHECK(fd >= 0);
    close(fd);
    std::atexit([] { std::filesystem::remove(scratch_file()); });
    return std::filesystem::path(name);
  }();
  return path;
}

void put(std::string_view bytes) {
  std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  FUZZ_CHECK(out.good());
}

}  // namespace

// Half the inputs are a record file as found on disk; the other half are four field values whose
// written record must read back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    put(input.ConsumeRemainingBytesAsString());
    if (const auto record = kobrethun::read_setup_json(scratch_file()))
      FUZZ_CHECK(!record->distro.empty());
    return 0;
  }
  kobrethun::SetupJson record;
  record.bundle_version = input.ConsumeRandomLengthString(64);
  record.distro = input.ConsumeRandomLengthString(64);
  record.repo_commit = input.ConsumeRandomLengthString(64);
  record.provisioned_at = input.ConsumeRemainingBytesAsString();
  const auto text = kobrethun::serialize_setup_json(record);
  if (!text)
    return 0;
  put(*text);
  const auto back = kobrethun::read_setup_json(scratch_file());
  if (record.distro.empty()) {
    FUZZ_CHECK(!back.has_value());
  } else {
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == record);
  }
  return 0;
}
