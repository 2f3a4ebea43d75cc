#include "install_fixture.hpp"

#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/flow/provisioner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t OTHER_UID = 65534;

// Another local user's process that went into the old extraction while it was open to others
// and stays there after the state root was made private. In a folder of its own it keeps
// creating and removing entries, turning each name between folder and file; whenever a
// provision-wsl.sh that is not theirs appears beside it, it renames a script of its own over it.
class Intruder {
 public:
  Intruder(const fs::path& dir, const std::string& script) : pid_(::fork()) {
    if (pid_ == 0)
      run(dir.c_str(), script.data(), script.size());  // only system calls after the fork
  }
  ~Intruder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

 private:
  [[noreturn]] static void run(const char* dir, const char* script, std::size_t size) {
    if (::chdir(dir) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(OTHER_UID) != 0 ||
        ::setuid(OTHER_UID) != 0)
      ::_exit(1);
    ::umask(0);
    char name[] = "mine/?";
    for (unsigned i = 0;; ++i) {
      ::mkdir("mine", 0777);
      name[5] = static_cast<char>('a' + i % 8);
      if (::rmdir(name) == 0)
        ::close(::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
      else if (::unlink(name) == 0 || errno == ENOENT)
        ::mkdir(name, 0777);
      struct stat st {};
      if (::lstat("provision-wsl.sh", &st) == 0 && st.st_uid != OTHER_UID) {
        const int fd = ::open("theirs.tmp", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0755);
        if (fd >= 0 && ::write(fd, script, size) == static_cast<ssize_t>(size)) {
          ::close(fd);
          ::rename("theirs.tmp", "provision-wsl.sh");
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
  }

  pid_t pid_;
};

bool appears(const fs::path& path) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (fs::exists(path))
      return true;
  }
  return false;
}

void open_to_all(const fs::path& dir) {
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0) << dir;
}

void make_private(const fs::path& dir) {
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
}

// Run after run over the last one's extraction, each time with the intruder inside the old
// tree: the new extraction holds exactly the bundle's files, and their script never runs.
TEST(ExtractionRace, AProcessInsideTheOldTreeNeverReachesTheNewOne) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "running a process as another user needs root";
  simhost::SimHost host;
  host.add_distro("kobrethun-ubuntu");
  const fs::path base =
      fs::temp_directory_path() / ("kobrethun-extraction-race-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path work = base / "work", reference = base / "reference";
  const fs::path extraction = base / "bundle" / "1.3.5";
  const fs::path root = bundle_root(extraction);
  const std::string make = std::string(KOBRETHUN_BUNDLE_MAKER) + " --out '" + work.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const fs::path tarball = work / "kobrethun-1.3.5.tar.gz";
  fs::create_directories(reference);
  const std::string unpack = "tar -xzf '" + tarball.string() + "' -C '" + reference.string() + "'";
  ASSERT_EQ(std::system(unpack.c_str()), 0);
  const auto bundle_tree = tree_of(reference);
  ASSERT_EQ(error_text(extract_bundle_step(tarball, extraction, work)), error_text({}));

  const fs::path ran = base / "their-script-ran";
  const std::string script = "#!/bin/bash\ntouch '" + ran.string() + "'\necho PROVISION-DONE\n";
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(ran);
    write_file(root / "bin" / "old-tool", "old");
    for (const fs::path& dir : {base / "bundle", extraction, root, root / "bin", root / "install",
                                root / "install" / "wsl"})
      open_to_all(dir);
    std::optional<Intruder> intruder(std::in_place, root / "install" / "wsl", script);
    ASSERT_TRUE(appears(root / "install" / "wsl" / "mine")) << "the intruder never started";
    make_private(base / "bundle");
    make_private(extraction);

    ::testing::internal::CaptureStderr();
    const auto extracted = extract_bundle_step(tarball, extraction, work);
    ::testing::internal::GetCapturedStderr();  // a warning when the old tree cannot go yet
    EXPECT_EQ(error_text(extracted), error_text({}));
    if (extracted) {
      std::atomic<bool> cancel{false};
      const auto provisioned = run_provisioner(
          extraction, base / "log", [](const ProgressEvent&) {}, cancel);
      EXPECT_FALSE(fs::exists(ran)) << "their script ran";
      EXPECT_EQ(error_text(provisioned), error_text({}));
    }
    intruder.reset();
    EXPECT_EQ(tree_of(extraction), bundle_tree) << "only the bundle's files, nothing old";
  }

  // Whatever could not be removed while they were inside goes on the next run.
  ASSERT_EQ(error_text(extract_bundle_step(tarball, extraction, work)), error_text({}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(base / "bundle"))
    left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("1.3.5"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace kobrethun::testing
