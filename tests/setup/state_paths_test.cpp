/*
 * Tests the state path helpers and purge_state_dir. readdir and readdir64 are replaced for the
 * whole binary so one chosen directory read can fail with EIO. The paths follow PROGRAMDATA and
 * fall back to C:\ProgramData when it is unset or not valid Unicode. The Purge fixture points
 * PROGRAMDATA at a scratch directory. Its tests show that purging removes the tree without
 * following links, and leaves a root that is a link, a plain file or another user's directory.
 * Entries that stay locked are kept after three attempts, and PauseLog records the pauses instead
 * of sleeping.
 */
#include "runtime_installer/setup/state_paths.hpp"

#include "platform/unique_fd.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

// Directory reads go through here so a test can make one of them fail the way a broken disk does.
namespace {
std::atomic<int> failing_readdir_call{0};  // 0: never; n: the n-th call from now fails once

template <typename Entry>
Entry* read_or_fail(const char* symbol, DIR* dir) {
  using Real = Entry* (*)(DIR*);
  // Each instantiation has its own static, so readdir and readdir64 each resolve their own real
  // symbol once.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, symbol));
  // The load comes first, so a zero counter is never decremented. With the counter at 3, the
  // fetches return 3, then 2, then 1, and only that third call fails.
  if (failing_readdir_call.load() > 0 && failing_readdir_call.fetch_sub(1) == 1) {
    // A null result with errno set is how readdir reports an error. A null result at the end of
    // the directory leaves errno alone.
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}
}  // namespace

// Both names are replaced because a library may call either one, depending on its large-file
// build.
extern "C" struct dirent* readdir(DIR* dir) {
  return read_or_fail<struct dirent>("readdir", dir);
}
extern "C" struct dirent64* readdir64(DIR* dir) {
  return read_or_fail<struct dirent64>("readdir64", dir);
}

namespace kobrethun {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StatePaths, FollowProgramData) {
  // The trailing slash does not appear in the derived paths.
  ScopedEnv programdata("PROGRAMDATA", "/srv/data/");
  EXPECT_EQ(state_root(), fs::path("/srv/data/kobrethun"));
  EXPECT_EQ(setup_json_path(), fs::path("/srv/data/kobrethun/setup.json"));
  EXPECT_EQ(distro_location_dir(), fs::path("/srv/data/kobrethun/wsl/ubuntu"));
  EXPECT_EQ(extraction_dir(), fs::path("/srv/data/kobrethun/bundle/1.3.5"));

  const fs::path windows_default = fs::path("C:\\ProgramData") / "kobrethun";
  ::setenv("PROGRAMDATA", "/not/\xFF/unicode", 1);
  EXPECT_EQ(state_root(), windows_default);
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(state_root(), windows_default);
  EXPECT_EQ(setup_json_path(), windows_default / "setup.json");
}

TEST(StatePaths, WorkDirectoryCarriesNameAndProcessId) {
  ScratchDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string() + "/");
  EXPECT_EQ(temp_work_dir("bundle"),
            temp.path() / ("kobrethun-setup-bundle-" + std::to_string(::getpid())));
  // temp_work_dir only computes the name; it does not create the directory.
  EXPECT_FALSE(fs::exists(temp_work_dir("bundle")));
}

// Records the pauses instead of taking them.
struct PauseLog {
  std::vector<std::chrono::nanoseconds> pauses;
  // The returned function writes into this PauseLog, so the log must outlive every call to it.
  SleepFunction sleep() {
    return [this](std::chrono::nanoseconds d) { pauses.push_back(d); };
  }
};

class Purge : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "kobrethun"; }
  fs::path outside() const { return dir_.path() / "precious"; }

  ScratchDir dir_;
  // Members are built in declaration order, so dir_ exists before its path is read here.
  ScopedEnv programdata_{"PROGRAMDATA", dir_.path().string()};
  PauseLog log_;
};

TEST_F(Purge, RemovesTheWholeStateRootButNothingALinkPointsAt) {
  write_file(outside() / "keep.txt", "mine");
  write_file(root() / "setup.kobrethun-setup-tmp", "x");
  write_file(root() / "wsl" / "ubuntu" / "ext4.vhdx", "disk");
  write_file(root() / "bundle" / "1.3.5" / "bin" / "tool", "x");
  // Two directory links, a file link and a dangling link inside the tree, all pointing outside it.
  fs::create_directory_symlink(outside(), root() / "link-to-dir");
  fs::create_directory_symlink(outside(), root() / "bundle" / "nested-link");
  fs::create_symlink(outside() / "keep.txt", root() / "link-to-file");
  fs::create_symlink(dir_.path() / "nowhere", root() / "dangling");

  purge_state_dir(log_.sleep());

  // symlink_status, so a link left at the root would also count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
  EXPECT_EQ(testing::read_file(outside() / "keep.txt"), "mine");
  // When everything goes on the first attempt, no pause is taken.
  EXPECT_TRUE(log_.pauses.empty());

  // A second purge with no root must do nothing and must not touch the outside files.
  purge_state_dir(log_.sleep());  // nothing there: nothing to do
  EXPECT_TRUE(fs::exists(outside() / "keep.txt"));
}

TEST_F(Purge, LeavesAStateRootThatIsALink) {
  write_file(outside() / "keep.txt", "mine");
  fs::create_directory_symlink(outside(), root());
  purge_state_dir(log_.sleep());
  EXPECT_TRUE(fs::is_symlink(root()));
  EXPECT_TRUE(fs::exists(outside() / "keep.txt"));
}

TEST_F(Purge, LeavesAStateRootOfAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing a directory to another user needs root";
  write_file(root() / "theirs.txt", "theirs");
  // Gives the root to another user ID, so its owner no longer matches the process.
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  purge_state_dir(log_.sleep());
  EXPECT_EQ(testing::read_file(root() / "theirs.txt"), "theirs");
}

TEST_F(Purge, LeavesAFileThatHasTheStateRootsName) {
  write_file(root(), "someone's data");
  purge_state_dir(log_.sleep());
  EXPECT_EQ(testing::read_file(root()), "someone's data");
}

TEST_F(Purge, AListingErrorSkipsOnlyWhereItHappened) {
  for (const char* name : {"a", "b", "c", "d", "e"})
    write_file(root() / name, "x");  // files: their removal reads no directory
  failing_readdir_call = 3;          // past "." and "..", or in the middle of the entries
  purge_state_dir(log_.sleep());
  failing_readdir_call = 0;
  // One failed listing does not stop the purge: the root is gone in the end.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
}

// An entry that cannot be removed: a directory holding an immutable file (as root) or a
// directory without write permission (as anyone else).
class LockedEntry {
 public:
  // Root ignores permission bits, so it needs the immutable flag. Other users get a directory
  // without write permission, where no entry can be unlinked.
  explicit LockedEntry(const fs::path& dir) : dir_(dir), file_(dir / "held") {
    write_file(file_, "x");
    if (::geteuid() == 0) {
      const platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY));
      int flags = 0;
      if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
      }
      // Locked only if the file system accepted the flag. Otherwise the test that uses this skips.
      locked_ = immutable_;
    } else {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      locked_ = true;
    }
  }
  // Undoes the lock, so the scratch directory can be removed afterwards.
  ~LockedEntry() {
    if (immutable_) {
      const platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY));
      int flags = 0;
      if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
      }
    } else {
      std::error_code ec;
      // The error_code overload, so the destructor never throws.
      fs::permissions(dir_, fs::perms::owner_all, ec);
    }
  }
  bool locked() const { return locked_; }

 private:
  fs::path dir_, file_;
  bool immutable_ = false;
  bool locked_ = false;
};

TEST_F(Purge, KeepsWhatStaysLockedAfterThreeAttempts) {
  write_file(root() / "a.txt", "x");
  write_file(root() / "z" / "deep" / "b.txt", "x");
  LockedEntry locked(root() / "m-locked");
  if (!locked.locked())
    GTEST_SKIP() << "this file system cannot lock a file";

  purge_state_dir(log_.sleep());

  // Three attempts with a five-second pause between each pair, so two pauses.
  EXPECT_EQ(log_.pauses, (std::vector<std::chrono::nanoseconds>{5s, 5s}));
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  // Everything else goes, including the nested tree. The locked entry and the root that holds it
  // stay.
  EXPECT_FALSE(fs::exists(root() / "z"));
  EXPECT_TRUE(fs::exists(root() / "m-locked" / "held"));
  EXPECT_TRUE(fs::is_directory(root()));
}

}  // namespace
}  // namespace kobrethun
