/*
 * Tests the platform helpers that make and check folders and files meant for one owner: ensuring
 * or exclusively creating a private directory, checking ownership and trust, and writing, reading,
 * truncating and replacing files. Every test works in a folder named by pid under the temp
 * directory, which the fixture recreates before each test and removes after it. The cases plant
 * symlinks, hard links, FIFOs, plain files and open-mode folders at the given names. They check
 * that each helper refuses these with the expected problem or error code, and leaves what a link
 * points to unchanged. Cases that need a folder or file owned by another uid run only as root,
 * since chown to another owner needs it.
 */
#include "platform/private_directory.hpp"
#include "platform/durable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kobrethun::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing first clears anything left from an earlier run that died before TearDown.
    base_ = fs::temp_directory_path() / ("kobrethun-private-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // Reads the whole file in binary mode so contents are compared byte for byte.
  static std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path base_;
};

TEST_F(PrivateFiles, ANewDirectoryIsForItsOwnerAloneAndAnExistingOneMustBeOurs) {
  const fs::path fresh = base_ / "a" / "b" / "work";
  // Two missing parents are created on the way, and the expected mode is checked only on the last
  // folder.
  ASSERT_TRUE(ensure_private_directory(fresh));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_private_directory(fresh)) << "a second run reuses its own directory";

  const fs::path readable = base_ / "readable";
  fs::create_directory(readable);
  ASSERT_EQ(::chmod(readable.c_str(), 0755), 0);
  // Others may read and search a 0755 folder, and it is still accepted; only write access for
  // group or others is a problem, as the first case below shows.
  EXPECT_TRUE(ensure_private_directory(readable));

  struct Case {
    const char* what;
    fs::path path;
    PrivateDirectoryProblem problem;
  };
  const fs::path open = base_ / "open";
  fs::create_directory(open);
  // The sticky bit does not save a folder anyone may write to: it is still OpenToOthers.
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  fs::create_directory_symlink(fresh, base_ / "link-to-ours");
  std::ofstream(base_ / "file") << "x";
  // Only CannotCreate comes from a failed call; the other problems are found on something that
  // already exists at the path, which is why only it carries an error code.
  std::vector<Case> cases = {
      {"group or others may write", open, PrivateDirectoryProblem::OpenToOthers},
      {"a link, even to our own directory", base_ / "link-to-ours",
       PrivateDirectoryProblem::NotADirectory},
      {"a file", base_ / "file", PrivateDirectoryProblem::NotADirectory},
      {"below a file", base_ / "file" / "work", PrivateDirectoryProblem::CannotCreate},
  };
  // chown to another uid needs root, so the foreign-owner case is added only then.
  if (::geteuid() == 0) {
    const fs::path foreign = base_ / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", foreign, PrivateDirectoryProblem::ForeignOwner});
  }
  for (const auto& c : cases) {
    const auto result = ensure_private_directory(c.path);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().problem, c.problem) << c.what;
    EXPECT_EQ(static_cast<bool>(result.error().error),
              c.problem == PrivateDirectoryProblem::CannotCreate)
        << c.what;
  }
}

TEST_F(PrivateFiles, MakePrivateClosesADirectoryOfOursButNeverALinkOrAnotherUsers) {
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const fs::path open = base_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  // MakePrivate tightens an existing folder we own: 01777 becomes 0700, with the sticky bit
  // cleared too, since mode_of keeps all 07777 bits.
  ASSERT_TRUE(ensure_private_directory(open, ExistingDirectory::MakePrivate));
  EXPECT_EQ(mode_of(open), 0700u);
  EXPECT_TRUE(is_own_directory(open));

  const fs::path target = base_ / "target";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  fs::create_directory_symlink(target, base_ / "link");
  std::ofstream(base_ / "file") << "x";
  // Even with MakePrivate a link or a file is refused, not converted.
  std::vector<std::pair<fs::path, PrivateDirectoryProblem>> refused = {
      {base_ / "link", PrivateDirectoryProblem::NotADirectory},
      {base_ / "file", PrivateDirectoryProblem::NotADirectory},
  };
  if (::geteuid() == 0) {
    const fs::path foreign = base_ / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.emplace_back(foreign, PrivateDirectoryProblem::ForeignOwner);
  }
  for (const auto& [path, problem] : refused) {
    const auto result = ensure_private_directory(path, ExistingDirectory::MakePrivate);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().problem, problem) << path;
    EXPECT_FALSE(is_own_directory(path)) << path;
  }
  // The link's target staying at 0777 shows the refused call did not change mode through the link.
  EXPECT_EQ(mode_of(target), 0777u) << "a link's target keeps its mode";
  if (::geteuid() == 0) {
    EXPECT_EQ(mode_of(base_ / "foreign"), 0777u);
  }
  EXPECT_FALSE(is_own_directory(base_ / "missing"));
}

TEST_F(PrivateFiles, ANewPrivateDirectoryIsMadeOnlyWhereNothingIs) {
  const fs::path fresh = base_ / "fresh";
  // create_private_directory makes a new folder only; unlike ensure_private_directory it accepts
  // nothing already there and makes no parents.
  ASSERT_TRUE(create_private_directory(fresh));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(base_ / "file") << "x";
  fs::create_directory_symlink(fresh, base_ / "link");
  for (const char* name : {"fresh", "file", "link"})
    EXPECT_EQ(create_private_directory(base_ / name).error(), std::errc::file_exists) << name;
  EXPECT_EQ(create_private_directory(base_ / "missing" / "dir").error(),
            std::errc::no_such_file_or_directory);
}

// Trust needs a trusted owner and, for a folder, nobody else able to add to it. "/" and /tmp
// stand for root's folders when the test does not run as root.
TEST_F(PrivateFiles, TrustedFoldersAndFilesAreOursOrRootsAndFoldersClosedToOthers) {
  // chmod after creation sets the exact mode whatever the umask took away.
  const auto folder = [&](const char* name, mode_t mode) {
    const fs::path dir = base_ / name;
    fs::create_directory(dir);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  };
  std::ofstream(base_ / "file") << "x";
  fs::create_symlink(base_ / "file", base_ / "file-link");
  fs::create_directory_symlink(folder("target", 0755), base_ / "folder-link");
  struct Case {
    fs::path path;
    bool trusted_folder;
    bool trusted_file;
  };
  // Closed folders (0755, 0700) and "/" are trusted folders. Any group or other write bit, sticky
  // or not, makes a folder untrusted, and so does /tmp. Links are trusted as neither, and a plain
  // file is trusted only as a file, never as a folder.
  std::vector<Case> cases = {
      {folder("readable", 0755), true, false},
      {folder("private", 0700), true, false},
      {folder("group-writable", 0775), false, false},
      {folder("world-writable", 0757), false, false},
      {folder("sticky-open", 01777), false, false},
      {"/", true, false},
      {"/tmp", false, false},
      {base_ / "folder-link", false, false},
      {base_ / "file", false, true},
      {base_ / "file-link", false, false},
      {base_ / "missing", false, false},
  };
  if (::geteuid() == 0) {
    const fs::path foreign_dir = folder("foreign", 0755);
    ASSERT_EQ(::chown(foreign_dir.c_str(), 65534, 65534), 0);
    std::ofstream(base_ / "foreign-file") << "x";
    ASSERT_EQ(::chown((base_ / "foreign-file").c_str(), 65534, 65534), 0);
    cases.push_back({foreign_dir, false, false});
    cases.push_back({base_ / "foreign-file", false, false});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_directory(c.path), c.trusted_folder) << c.path;
    EXPECT_EQ(is_trusted_file(c.path), c.trusted_file) << c.path;
  }
}

// write_file_flushed must replace a link at the name with a new file of its own, so the file the
// link reached keeps its text.
TEST_F(PrivateFiles, AFlushedFileIsMadeAfreshNeverThroughALinkOrAnotherName) {
  const fs::path victim = base_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, base_ / "symlinked.tmp");
  fs::create_hard_link(victim, base_ / "hardlinked.tmp");
  for (const char* name : {"symlinked.tmp", "hardlinked.tmp"}) {
    ASSERT_TRUE(write_file_flushed(base_ / name, "record")) << name;
    // symlink_status does not follow links, so this proves the name itself now holds a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base_ / name))) << name;
    EXPECT_EQ(text_of(base_ / name), "record") << name;
  }
  EXPECT_EQ(text_of(victim), "precious");

  fs::create_directory(base_ / "dir.tmp");
  // A folder at the name makes the write fail and is left in place.
  EXPECT_FALSE(write_file_flushed(base_ / "dir.tmp", "record"));
  EXPECT_TRUE(fs::is_directory(base_ / "dir.tmp"));
}

TEST_F(PrivateFiles, OnlyARegularFileOfOursIsRead) {
  std::ofstream(base_ / "ours") << "record";
  EXPECT_EQ(read_own_file(base_ / "ours"), "record");

  fs::create_symlink(base_ / "ours", base_ / "link");
  // A link is refused with ELOOP rather than read through.
  EXPECT_EQ(read_own_file(base_ / "link").error(), std::error_code(ELOOP, std::generic_category()));
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  // The FIFO has no writer, so the call must return at once with a refusal instead of blocking on
  // open or read.
  EXPECT_FALSE(read_own_file(base_ / "fifo")) << "refused, not waited on";
  EXPECT_FALSE(read_own_file(base_));
  EXPECT_FALSE(read_own_file(base_ / "missing"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((base_ / "ours").c_str(), 65534, 65534), 0);
    // A file owned by another uid is refused with operation_not_permitted even though root could
    // read it.
    EXPECT_EQ(read_own_file(base_ / "ours").error(), std::errc::operation_not_permitted);
  }
}

TEST_F(PrivateFiles, TruncationNeverGoesThroughALinkOrIntoAnythingButAFile) {
  const fs::path victim = base_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, base_ / "log");
  // A link at the name fails with ELOOP and the target's text stays intact.
  EXPECT_EQ(create_or_truncate_regular_file(base_ / "log").error(),
            std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(text_of(victim), "precious");

  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(create_or_truncate_regular_file(base_ / "fifo"));

  std::ofstream(base_ / "old.log") << "last run";
  EXPECT_TRUE(create_or_truncate_regular_file(base_ / "old.log"));
  // An existing file is cut to zero bytes, and a missing one is created as a regular file.
  EXPECT_EQ(fs::file_size(base_ / "old.log"), 0u);
  EXPECT_TRUE(create_or_truncate_regular_file(base_ / "new.log"));
  EXPECT_TRUE(fs::is_regular_file(base_ / "new.log"));
}

TEST_F(PrivateFiles, AFlushedFileReplacesTheOldOne) {
  const fs::path record = base_ / "record";
  const fs::path temp = base_ / "record.tmp";
  std::ofstream(record) << "old";
  ASSERT_TRUE(write_file_flushed(temp, "new text"));
  // replace_file moves the temp file over the record, so the temp name no longer exists
  // afterwards.
  ASSERT_TRUE(replace_file(temp, record));
  EXPECT_EQ(text_of(record), "new text");
  EXPECT_FALSE(fs::exists(temp));

  // A missing parent folder fails the write, and a missing source fails the replace without
  // touching the record.
  EXPECT_FALSE(write_file_flushed(base_ / "no" / "such", "x"));
  EXPECT_FALSE(replace_file(base_ / "missing", record));
  EXPECT_EQ(text_of(record), "new text");
}

}  // namespace
}  // namespace kobrethun::platform
