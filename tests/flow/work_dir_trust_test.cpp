/*
 * Tests that a work directory or provisioner directory prepared by another user, or open to
 * others, stops the install with an error naming that directory, before any request to the feed or
 * mirror servers and before any import. Each case clears the directories, request logs and events,
 * plants one kind of directory, runs the install and checks the error text. A victim file and a
 * world-writable shared folder show whether anything was written through a planted link, and a
 * planted work directory that remains must be empty.
 */
#include "install_fixture.hpp"

#include "runtime_installer/setup/state_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_UID = 65534;

// A directory of the given name made by another local user before the install.
void plant_foreign_directory(const fs::path& dir) {
  fs::create_directories(dir);
  // Mode 0755, so only the owner is wrong and the refusal can come from the ownership check alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0);
}

struct PlantCase {
  const char* what;
  std::function<void(const fs::path& work, const fs::path& provisioner)> plant;
  std::function<fs::path()> named;  // the directory the error names
  // Text after the path in the expected error.
  std::string problem;
};

TEST_F(InstallTest, WorkDirectoriesPreparedByAnotherUserStopTheInstallBeforeAnyDownload) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing a directory to another user needs root";
  serve_image(large_image());
  serve_bundle();
  const fs::path provisioner = temp_work_dir("provisioner");
  const fs::path shared = scratch_ / "shared";
  const fs::path victim = scratch_ / "victim";

  const std::vector<PlantCase> cases = {
      {"owned by another uid",
       [](const fs::path& work, const fs::path&) { plant_foreign_directory(work); },
       [this] { return work_dir(); }, "belongs to another user"},
      {"a link to a world-writable directory",
       [&](const fs::path& work, const fs::path&) {
         fs::create_directories(shared);
         // Mode 01777, world-writable with the sticky bit; the link at work must be refused rather
         // than followed there.
         ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
         fs::create_directory_symlink(shared, work);
       },
       [this] { return work_dir(); }, "is in the way as a link or a file"},
      {"ours but writable by others",
       [](const fs::path& work, const fs::path&) {
         fs::create_directories(work);
         // Ours, but 0777, so only the check on others' write access can refuse it.
         ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
       },
       [this] { return work_dir(); }, "can be written by other users"},
      {"a provisioner directory with a planted log link",
       [&](const fs::path&, const fs::path& prov) {
         fs::create_directories(prov);
         // The log link is made before ownership changes, and the expected error still names the
         // provisioner directory, not the log.
         fs::create_symlink(victim, prov / "provisioner.log");
         plant_foreign_directory(prov);
       },
       [&] { return provisioner; }, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before each case so leftovers from the previous one cannot satisfy or break its
    // checks.
    fs::remove_all(work_dir());
    fs::remove_all(provisioner);
    fs::remove_all(shared);
    write_file(victim, "precious");
    feed_.clear_requests();
    mirror_.clear_requests();
    events_.clear();

    c.plant(work_dir(), provisioner);
    const auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result), "setup state: the work directory " + c.named().string() + " " +
                                      c.problem + "; remove it and try again");
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_EQ(file_text_of(victim), "precious");
    // Any file in shared would mean the link at work was followed.
    if (fs::exists(shared)) {
      EXPECT_TRUE(fs::is_empty(shared));
    }
    // symlink_status keeps a planted link from counting as the work directory here.
    if (fs::is_directory(fs::symlink_status(work_dir()))) {
      EXPECT_TRUE(fs::is_empty(work_dir()));
    }
    for (const std::string& call : call_lines())
      EXPECT_EQ(call.find("--import"), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace kobrethun::testing
