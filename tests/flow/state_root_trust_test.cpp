#include "install_fixture.hpp"

#include "runtime_installer/flow/install_guard.hpp"
#include "runtime_installer/flow/runtime_status.hpp"
#include "runtime_installer/setup/in_progress_record.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>

namespace kobrethun::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t OTHER_UID = 65534;

// Hands what is at `path` (a link as itself) to another local user.
void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), OTHER_UID, OTHER_UID), 0) << path;
}

// Every entry below `dir` with its content, links as their targets, never followed.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name] = "(directory)";
    else
      tree[name] = file_text_of(entry.path());
  }
  return tree;
}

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
  void (*plant)(const fs::path& root, const fs::path& victim);
  const char* refused_at;  // the folder the install stops at, below PROGRAMDATA; null: it goes on
  const char* problem;
  bool kept_without_record;  // the preflight's purge leaves it in place
};

void PrintTo(const Plant& plant, std::ostream* out) {
  *out << plant.name;
}

void ours(const fs::path& root) {
  fs::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
}

const Plant PLANTS[] = {
    {"TemporaryFileLinks",
     [](const fs::path& root, const fs::path& victim) {
       ours(root);
       for (const char* temp :
            {"setup.kobrethun-setup-tmp", "install-in-progress.kobrethun-setup-tmp"}) {
         fs::create_symlink(victim / "keep", root / temp);
         give_away(root / temp);
       }
     },
     nullptr, nullptr, false},
    {"WslLink",
     [](const fs::path& root, const fs::path& victim) {
       ours(root);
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
       fs::create_directories(root / "bundle" / "1.3.5");
       give_away(root / "bundle" / "1.3.5");
     },
     "kobrethun/bundle/1.3.5", "belongs to another user", false},
    {"RootLink",
     [](const fs::path& root, const fs::path& victim) {
       fs::create_directory_symlink(victim, root);
       give_away(root);
     },
     "kobrethun", "is in the way as a link or a file", true},
    {"RootOfAnotherUser",
     [](const fs::path& root, const fs::path&) {
       ours(root);
       give_away(root);
     },
     "kobrethun", "belongs to another user", true},
};

class StateRootTrust : public InstallTest,
                       public ::testing::WithParamInterface<std::tuple<Plant, bool>> {};

TEST_P(StateRootTrust, NothingIsWrittenImportedOrExtractedThroughAPlantedEntry) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  const auto& [plant, with_record] = GetParam();
  serve_image(large_image());
  serve_bundle();
  const fs::path victim = scratch_ / "victim";
  write_file(victim / "keep", "precious");
  write_file(victim / "1.3.5" / "keep", "precious");

  plant.plant(root(), victim);
  if (with_record) {
    // Any file of the record's name keeps the preflight from purging the state root.
    write_file(setup_json_path(), "planted");
    give_away(setup_json_path());
  }
  const auto victim_before = tree_of(victim);
  const bool refused = plant.refused_at != nullptr && (with_record || plant.kept_without_record);

  auto claim = install_preflight([](std::chrono::nanoseconds) {});
  ASSERT_TRUE(claim.has_value());
  const auto result = run();

  EXPECT_EQ(tree_of(victim), victim_before);
  if (refused) {
    EXPECT_EQ(error_text(result), "setup state: the state directory " +
                                      (scratch_ / "programdata" / plant.refused_at).string() + " " +
                                      plant.problem + "; remove it and try again");
    EXPECT_EQ(feed_.request_count() + mirror_.request_count(), 0u);
    EXPECT_FALSE(imported(call_lines()));
    return;
  }
  ASSERT_EQ(error_text(result), error_text({}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(setup_json_path())));
  EXPECT_TRUE(read_setup_json(setup_json_path()).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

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

TEST_F(InstallTest, ARecordThatIsALinkOrAnotherUsersCountsAsDamaged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  serve_image(large_image());
  serve_bundle();
  host_.add_distro("kobrethun-ubuntu", "Stopped", distro_location_dir());
  const fs::path disk = distro_location_dir() / "ext4.vhdx";
  write_file(disk, "disk");
  // Records that would be good ones where they lie.
  const fs::path elsewhere = scratch_ / "records";
  ASSERT_TRUE(write_setup_json(elsewhere / "setup.json",
                               {"1.3.5", "kobrethun-ubuntu", "c", "2020-01-01T00:00:00Z"}));
  ASSERT_TRUE(write_in_progress_record(elsewhere / "install-in-progress.json",
                                       {"kobrethun-ubuntu", "1.3.5"}));

  for (const fs::path& record : {setup_json_path(), in_progress_record_path()}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(record.filename().string() + (link ? " as a link" : " of another user"));
      fs::remove(setup_json_path());
      fs::remove(in_progress_record_path());
      if (link) {
        fs::create_symlink(elsewhere / record.filename(), record);
      } else {
        fs::copy_file(elsewhere / record.filename(), record);
        give_away(record);
      }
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

}  // namespace
}  // namespace kobrethun::testing
