/*
 * Tests that the installer refuses to write, import or extract through entries another local user
 * placed in the state root under PROGRAMDATA, and that otherwise it makes its own folders
 * owner-only. Each case builds a state on disk with helpers such as give_away, which needs root,
 * then calls install_preflight and run from the InstallTest fixture and checks the error text, the
 * request counts of the feed and mirror servers and the host's command lines. A victim tree
 * outside the state root is captured with tree_of before the install and compared after, so any
 * write through a link shows. Immutable folders model folders the installing user cannot empty.
 */
#include "install_fixture.hpp"

#include "platform/unique_fd.hpp"
#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/flow/runtime_status.hpp"
#include "runtime_installer/setup/in_progress_record.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owner given to planted entries so they belong to a user other than the one running the install.
constexpr uid_t OTHER_UID = 65534;

// Hands what is at `path` (a link as itself) to another local user.
void give_away(const fs::path& path) {
  // lchown leaves the target of a planted link, the victim tree, with its own owner.
  ASSERT_EQ(::lchown(path.c_str(), OTHER_UID, OTHER_UID), 0) << path;
}

// True if any recorded host command line carries --import.
bool imported(const std::vector<std::string>& calls) {
  for (const auto& call : calls) {
    if (call.find("--import") != std::string::npos)
      return true;
  }
  return false;
}

// What another local user prepared in the state root before the install.
struct Plant {
  const char* name;
  // Builds the planted state under root; victim is the directory that planted links point at.
  void (*plant)(const fs::path& root, const fs::path& victim);
  const char* refused_at;  // the folder the install stops at, below PROGRAMDATA; null: it goes on
  // Text the refusal puts after the folder's path.
  const char* problem;
  bool kept_without_record;  // the preflight's purge leaves it in place
};

// Prints only the name, so gtest shows which plant a parameterised case used instead of a byte
// dump of the struct.
void PrintTo(const Plant& plant, std::ostream* out) {
  *out << plant.name;
}

// Creates the state root owned by the test user with mode 0755, readable by others, so the install
// has to tighten it to 0700 itself.
void ours(const fs::path& root) {
  fs::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
}

// Entries with a null refused_at are expected to be replaced or ignored while the install
// finishes; the others name the folder it must stop at.
const Plant PLANTS[] = {
    {"TemporaryFileLinks",
     [](const fs::path& root, const fs::path& victim) {
       ours(root);
       for (const char* temp :
            {"setup.kobrethun-setup-tmp", "install-in-progress.kobrethun-setup-tmp"}) {
         // Links at the temporary record names point at victim/keep; the tree_of comparison shows
         // whether anything was written through them.
         fs::create_symlink(victim / "keep", root / temp);
         give_away(root / temp);
       }
     },
     nullptr, nullptr, false},
    {"WslLink",
     [](const fs::path& root, const fs::path& victim) {
       ours(root);
       // A directory link at root/wsl; anything written by following it would land in the victim
       // tree.
       fs::create_directory_symlink(victim, root / "wsl");
       give_away(root / "wsl");
     },
     "kobrethun/wsl", "is in the way as a link or a file", false},
    {"BundleLink",
     [](const fs::path& root, const fs::path& victim) {
       ours(root);
       fs::create_directory_symlink(victim, root / "bundle");
       give_away(root / "bundle");
     },
     "kobrethun/bundle", "is in the way as a link or a file", false},
    {"ExtractionFolderOfAnotherUser",
     [](const fs::path& root, const fs::path&) {
       ours(root);
       // Only the version folder is another user's and its parents are ours, so the refusal names
       // kobrethun/bundle/1.3.5.
       fs::create_directories(root / "bundle" / "1.3.5");
       give_away(root / "bundle" / "1.3.5");
     },
     "kobrethun/bundle/1.3.5", "belongs to another user", false},
    {"RootLink",
     [](const fs::path& root, const fs::path& victim) {
       // The state root itself is a link, and kept_without_record is true, so the refusal is
       // expected whether or not a record is planted.
       fs::create_directory_symlink(victim, root);
       give_away(root);
     },
     "kobrethun", "is in the way as a link or a file", true},
    {"RootOfAnotherUser",
     [](const fs::path& root, const fs::path&) {
       // Root owned by another user; the purge leaves it too, so both variants are refused.
       ours(root);
       give_away(root);
     },
     "kobrethun", "belongs to another user", true},
};

// Parameterised over each plant combined with whether a planted setup.json is present.
class StateRootTrust : public InstallTest,
                       public ::testing::WithParamInterface<std::tuple<Plant, bool>> {};

TEST_P(StateRootTrust, NothingIsWrittenImportedOrExtractedThroughAPlantedEntry) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  const auto& [plant, with_record] = GetParam();
  // Both servers are ready, so a zero request count later shows the install stopped before
  // downloading rather than that nothing was served.
  serve_image(large_image());
  serve_bundle();
  const fs::path victim = scratch_ / "victim";
  // Content at both depths a planted link can reach: the victim itself and a version folder named
  // 1.3.5 below it.
  write_file(victim / "keep", "precious");
  write_file(victim / "1.3.5" / "keep", "precious");

  plant.plant(root(), victim);
  if (with_record) {
    // Any file of the record's name keeps the preflight from purging the state root.
    write_file(setup_json_path(), "planted");
    // The planted record belongs to the other user as well.
    give_away(setup_json_path());
  }
  const auto victim_before = tree_of(victim);
  // Refused only when a plant has a refusal folder and survives the preflight, by a record keeping
  // the root or by the purge leaving it. TemporaryFileLinks has no refusal folder and always goes
  // on; WslLink without a record is purged and the install proceeds.
  const bool refused = plant.refused_at != nullptr && (with_record || plant.kept_without_record);

  // The callback taking a duration is a no-op here; the claim must be held before run.
  auto claim = install_preflight([](std::chrono::nanoseconds) {});
  ASSERT_TRUE(claim.has_value());
  const auto result = run();

  // Holds in every variant, refused or not.
  EXPECT_EQ(tree_of(victim), victim_before);
  if (refused) {
    EXPECT_EQ(error_text(result), "setup state: the state directory " +
                                      (scratch_ / "programdata" / plant.refused_at).string() + " " +
                                      plant.problem + "; remove it and try again");
    // Neither server saw a request and nothing was imported, so the refusal came before any
    // network or host step.
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_FALSE(imported(call_lines()));
    return;
  }
  // Equal to the text of a default-constructed result, which these tests use for a run without
  // error.
  ASSERT_EQ(error_text(result), error_text({}));
  // symlink_status rather than status, so a planted link left at setup.json would fail this check.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(setup_json_path())));
  EXPECT_TRUE(read_setup_json(setup_json_path()).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(root().c_str(), &st), 0);
  // Owner-only 0700, though ours() created the root 0755.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Test names join the plant name with the record variant, e.g. WslLinkUnderARecord.
INSTANTIATE_TEST_SUITE_P(Plants, StateRootTrust,
                         ::testing::Combine(::testing::ValuesIn(PLANTS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Plant, bool>>& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "UnderARecord"
                                                                 : "WithoutARecord");
                         });

TEST_F(InstallTest, AStateRootOfOursIsMadePrivateWithTheFoldersBelowIt) {
  serve_image(large_image());
  serve_bundle();
  // All three folders start at 0777; the damaged setup.json keeps them through the preflight, so
  // the install has to change their modes rather than recreate them.
  for (const fs::path& dir : {root(), root() / "wsl", root() / "bundle"}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  write_file(setup_json_path(), "damaged");  // keeps the root through the preflight

  auto claim = install_preflight([](std::chrono::nanoseconds) {});
  ASSERT_TRUE(claim.has_value());
  ASSERT_EQ(error_text(run()), error_text({}));
  for (const fs::path& dir : {root(), root() / "wsl", root() / "bundle"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// A setup.json or in-progress record that is a link, or belongs to another user, must be treated
// as damaged even though the file it reaches or holds is valid.
TEST_F(InstallTest, ARecordThatIsALinkOrAnotherUsersCountsAsDamaged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  serve_image(large_image());
  serve_bundle();
  // Registers kobrethun-ubuntu with a disk file, so a record treated as damaged leaves a
  // registered distribution without a record.
  host_.add_distro("kobrethun-ubuntu", "Stopped", distro_location_dir());
  const fs::path disk = distro_location_dir() / "ext4.vhdx";
  write_file(disk, "disk");
  // Records that would be good ones where they lie.
  const fs::path elsewhere = scratch_ / "records";
  ASSERT_TRUE(write_setup_json(elsewhere / "setup.json",
                               {"1.3.5", "kobrethun-ubuntu", "c", "2020-01-01T00:00:00Z"}));
  ASSERT_TRUE(write_in_progress_record(elsewhere / "install-in-progress.json",
                                       {"kobrethun-ubuntu", "1.3.5"}));

  // Four variants: each record file, once as a link to the valid copy and once as a copy owned by
  // another user.
  for (const fs::path& record : {setup_json_path(), in_progress_record_path()}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(record.filename().string() + (link ? " as a link" : " of another user"));
      // Both records are cleared first so only the variant under test is present.
      fs::remove(setup_json_path());
      fs::remove(in_progress_record_path());
      if (link) {
        fs::create_symlink(elsewhere / record.filename(), record);
      } else {
        fs::copy_file(elsewhere / record.filename(), record);
        give_away(record);
      }
      // runtime_status already classes each variant as PartialInstall, as for a registered
      // distribution with no record.
      EXPECT_EQ(runtime_status(settings_.wsl_poll).state,
                RuntimeState(RuntimeState::PartialInstall{}));

      auto claim = install_preflight([](std::chrono::nanoseconds) {});
      ASSERT_TRUE(claim.has_value());
      EXPECT_THAT(error_text(run()),
                  HasSubstr("is already registered but has no KobreThun setup record"));
      EXPECT_EQ(file_text_of(disk), "disk") << "the damaged record still kept the state root";
      EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
      EXPECT_FALSE(imported(call_lines()));
    }
  }
}

// Root may empty any folder; an immutable one stands for the folders of another user that an
// ordinary installing user cannot empty. Cleared again when the test ends, wherever the folder
// has been moved meanwhile.
class Immutable {
 public:
  // O_NOFOLLOW keeps a link at dir from being followed; ok_ is true only if both the open and
  // setting the flag worked.
  explicit Immutable(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    ok_ = fd_ && set(true);
  }
  // Clears only what this object set; a failed construction leaves the flag alone.
  ~Immutable() {
    if (ok_)
      set(false);
  }
  // Copies are deleted so only one object clears the flag for a folder.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  // Reads the current attribute flags and changes only FS_IMMUTABLE_FL, so other flags stay as
  // they were; either ioctl failing returns false, as on file systems without these attributes.
  bool set(bool on) {
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0)
      return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  platform::UniqueFd fd_;
  bool ok_ = false;
};

// Another user's bundle tree in the extraction folder, pinned so it cannot be removed, must be
// moved aside whole and never executed, and the next install must remove it.
TEST_F(InstallTest, AScriptPlantedInTheExtractionFolderIsSetAsideAndNeverRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  serve_image(large_image());
  serve_bundle();
  const fs::path ran = scratch_ / "planted-script-ran";
  // If the planted script ran it would create ran; the test checks that file never appears.
  const std::string script = "#!/bin/bash\ntouch '" + ran.string() + "'\necho PROVISION-DONE\n";
  const fs::path theirs = scratch_ / "theirs";
  write_file(theirs / "script.sh", script);
  fs::permissions(theirs / "script.sh", fs::perms::owner_all | fs::perms::others_exec);
  give_away(theirs / "script.sh");
  // Where the old extraction folder is expected to be moved: its own path with
  // .kobrethun-setup-old-1 appended.
  fs::path aside = extraction_dir();
  aside += ".kobrethun-setup-old-1";

  // First as a plain file, then as a link to another user's executable script.
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link to their own file" : "a file");
    // The extraction folder of ours, once open to others, holds their bundle tree.
    const fs::path planted_root = extraction_dir() / "kobrethun-1.3.5";
    const fs::path wsl_dir = planted_root / "install" / "wsl";
    fs::create_directories(wsl_dir);
    if (as_link)
      fs::create_symlink(theirs / "script.sh", wsl_dir / "provision-wsl.sh");
    else
      write_file(wsl_dir / "provision-wsl.sh", script);
    for (const char* name : {"kobrethun-proxy", "kobrethun-policy", "kobrethun-launcher",
                             "kobrethun-workspace-manager"})
      write_file(planted_root / "bin" / name, "ELF");
    ASSERT_EQ(::chmod((wsl_dir / "provision-wsl.sh").c_str(), 0755), 0);
    // Every entry and the planted root go to the other user, so none of it counts as ours.
    for (const auto& entry : fs::recursive_directory_iterator(planted_root))
      give_away(entry.path());
    give_away(planted_root);
    // The extraction folder itself stays ours at 0755, unlike its contents.
    ours(extraction_dir());
    const auto planted_before = tree_of(planted_root);
    const auto theirs_before = tree_of(theirs);

    std::optional<EngineResult<void>> result;
    std::string warnings;
    {
      // Nothing of ours can remove what is theirs.
      std::vector<std::unique_ptr<Immutable>> pinned;
      // Each planted folder is pinned; the Immutables are destroyed at the block's end, clearing
      // the flags before the checks and remove_all that follow.
      for (const fs::path& dir : {planted_root, planted_root / "install", wsl_dir,
                                  planted_root / "bin"}) {
        pinned.push_back(std::make_unique<Immutable>(dir));
        if (!pinned.back()->ok())
          GTEST_SKIP() << "this file system keeps no immutable folders";
      }
      auto claim = install_preflight([](std::chrono::nanoseconds) {});
      ASSERT_TRUE(claim.has_value());
      ::testing::internal::CaptureStderr();
      result = run();
      warnings = ::testing::internal::GetCapturedStderr();
      // Checked while still pinned: the planted tree sits unchanged under the aside name.
      EXPECT_EQ(tree_of(aside / "kobrethun-1.3.5"), planted_before) << "set aside as it was";
    }

    EXPECT_EQ(error_text(*result), error_text({}));
    EXPECT_THAT(warnings, HasSubstr("[kobrethun-setup] warning: the old extraction folder " +
                                    aside.string() + " cannot be removed yet ("));
    EXPECT_FALSE(fs::exists(ran)) << "the planted script ran";
    // The path now holds a different text from the planted script.
    EXPECT_NE(file_text_of(wsl_dir / "provision-wsl.sh"), script);
    EXPECT_EQ(tree_of(theirs), theirs_before);
    // Cleared so the next variant plants into a fresh extraction folder; the aside folder beside
    // it remains.
    fs::remove_all(extraction_dir());
  }

  // What could not be removed then goes first on the next install.
  auto claim = install_preflight([](std::chrono::nanoseconds) {});
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(error_text(run()), error_text({}));
  // The aside folder left by the last variant, unpinned now, is gone after this run, not even a
  // link remains at its name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
}

// A non-empty folder at each record or temporary record name must stop the install with an error
// naming that folder, before any request.
TEST_F(InstallTest, AFolderAtARecordsNameStopsTheInstallBeforeAnyRequest) {
  serve_image(large_image());
  serve_bundle();
  for (const char* name : {"setup.json", "setup.kobrethun-setup-tmp", "install-in-progress.json",
                           "install-in-progress.kobrethun-setup-tmp"}) {
    SCOPED_TRACE(name);
    // Not empty, and another user's where that can be shown: nothing of ours may remove it.
    write_file(root() / name / "keep", "theirs");
    if (std::string_view(name) != "setup.json")
      write_file(setup_json_path(), "damaged");  // root could purge it; another user cannot
    if (::geteuid() == 0) {
      give_away(root() / name / "keep");
      give_away(root() / name);
    }
    // Root kept at 0700 so only the folder at the record name is at fault.
    ASSERT_EQ(::chmod(root().c_str(), 0700), 0);

    auto claim = install_preflight([](std::chrono::nanoseconds) {});
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(error_text(run()), "setup state: the state file " + (root() / name).string() +
                                     " is in the way as a folder; remove it and try again");
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_FALSE(imported(call_lines()));
    // The folder's content is left as it was found.
    EXPECT_EQ(file_text_of(root() / name / "keep"), "theirs");
    fs::remove_all(root() / name);
    fs::remove(setup_json_path());
  }
}

// An immutable root, whose mode cannot change, must yield an error naming the root with the
// system's message for EPERM.
TEST_F(InstallTest, AStateRootThatCannotBeMadePrivateIsNamedWithTheSystemsReason) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "marking a folder immutable needs root";
  serve_image(large_image());
  serve_bundle();
  ours(root());
  write_file(setup_json_path(), "damaged");  // keeps the root through the preflight
  auto claim = install_preflight([](std::chrono::nanoseconds) {});
  ASSERT_TRUE(claim.has_value());
  // Held in an optional so run happens while pinned and the result is checked after the flag is
  // cleared.
  std::optional<EngineResult<void>> result;
  {
    // Like a read-only file system: the folder is there, its access cannot change.
    const Immutable pinned(root());
    if (!pinned.ok())
      GTEST_SKIP() << "this file system keeps no immutable folders";
    result = run();
  }
  EXPECT_EQ(error_text(*result), "setup state: the state directory " + root().string() +
                                     " is there but cannot be made private: " +
                                     std::generic_category().message(EPERM));
  // The failure came before any request to either server.
  EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
}

}  // namespace
}  // namespace kobrethun::testing
