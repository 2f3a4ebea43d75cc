/*
 * Replaces fsync for the whole test binary so a test can see the order in which write_setup_json
 * makes data durable. While flush_log points at a vector, each call records two things: the path
 * its descriptor names, read through /proc/self/fd, and the watched record's content at that
 * moment. The call is then passed to the next fsync found by dlsym(RTLD_NEXT). flush_mutex guards
 * flush_log and watched_record, which the test sets before the write and clears after. The test
 * expects exactly two flushes: the temporary file while the record still holds the old text, then
 * the directory once the rename has put the new text in place.
 */
#include "runtime_installer/setup/setup_record.hpp"

#include "scratch_dir.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// Every fsync of this process is seen here, with what the file descriptor names and what the
// record held at that moment, and then done for real.
namespace {

// target is the path the flushed descriptor resolved to, or "?" when readlink failed. record_then
// is the watched file's content at that flush.
struct Flush {
  std::string target;
  std::string record_then;
};

// Taken both here and in the test, so switching logging on or off never races with a flush on
// another thread.
std::mutex flush_mutex;
std::vector<Flush>* flush_log = nullptr;
std::string watched_record;

}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  // Resolved once, on the first call. The thread-safe initialisation of a function-local static
  // covers concurrent first calls.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(flush_mutex);
    if (flush_log != nullptr) {
      char buffer[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink writes no terminating NUL, so the returned length n bounds the string that is
      // built from the buffer.
      const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
      flush_log->push_back({n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?",
                            kobrethun::testing::read_file(watched_record)});
    }
  }
  // The real flush still happens, outside the lock, so the code under test gets its genuine
  // result.
  return real(fd);
}

namespace kobrethun {
namespace {

namespace fs = std::filesystem;

TEST(SetupRecordOnDisk, TheNewRecordIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  testing::ScratchDir dir;
  // canonical resolves any symlinks in the scratch path, so the expected strings match what
  // readlink reports for the descriptors.
  const fs::path state = fs::canonical(dir.path()) / "kobrethun";
  const fs::path record = state / "setup.json";
  const SetupJson old_record{"1.3.4", "kobrethun-ubuntu", "a", "2020-01-01T00:00:00Z"};
  const SetupJson new_record{"1.3.5", "kobrethun-ubuntu", "b", "2026-01-01T00:00:00Z"};
  // The old record is written before logging starts, so its own flushes are not counted.
  ASSERT_TRUE(write_setup_json(record, old_record));

  std::vector<Flush> flushes;
  {
    std::lock_guard lock(flush_mutex);
    watched_record = record.string();
    flush_log = &flushes;
  }
  const auto written = write_setup_json(record, new_record);
  {
    std::lock_guard lock(flush_mutex);
    // Logging is switched off before any assertion, so flushes made by later code cannot change
    // the log.
    flush_log = nullptr;
  }
  ASSERT_TRUE(written);

  const std::string old_text = *serialize_setup_json(old_record);
  const std::string new_text = *serialize_setup_json(new_record);
  // The order matters. The temporary file must be flushed while the record still holds the old
  // text, that is before the rename. The directory must be flushed after it, when the record
  // already holds the new text.
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].target, (state / "setup.kobrethun-setup-tmp").string());
  EXPECT_EQ(flushes[0].record_then, old_text);
  EXPECT_EQ(flushes[1].target, state.string());
  EXPECT_EQ(flushes[1].record_then, new_text);
}

}  // namespace
}  // namespace kobrethun
