/*
 * Tests the process-wide install guard. install_preflight either returns an InstallClaim and sets
 * INSTALL_IN_PROGRESS, or refuses while the flag is set. release_install_flag clears the flag. The
 * fixture sets PROGRAMDATA to a scratch directory before any state path is used, and it clears the
 * flag before and after each test so that one test's claim never refuses the next. The tests cover
 * a race between two threads, when leftovers under the state root are purged, and how a present,
 * damaged or linked record keeps them.
 */
#include "runtime_installer/flow/install_guard.hpp"

#include "runtime_installer/setup/state_paths.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kobrethun {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

class InstallGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PROGRAMDATA", dir_.path().c_str(), 1);
    // The flag is process-wide, so a claim left by an earlier test would make this test's first
    // preflight refuse.
    release_install_flag();
  }
  void TearDown() override { release_install_flag(); }

  // Every refused preflight in these tests must equal this exact error.
  static EngineError refused() { return EngineError::Refused{"an install is already in progress"}; }
  // Pauses would only come from entries that resist removal; none here.
  static void no_pause(std::chrono::nanoseconds) { FAIL() << "unexpected pause"; }

  ScratchDir dir_;
};

TEST_F(InstallGuard, OfTwoConcurrentPreflightsExactlyOneWins) {
  write_file(setup_json_path(), "{}");
  // Two hundred rounds give the race many chances to show itself. The barrier releases both
  // threads together so that their preflights overlap.
  for (int round = 0; round < 200; ++round) {
    std::barrier start(2);
    EngineResult<InstallClaim> results[2];
    auto run = [&](int i) {
      start.arrive_and_wait();
      results[i] = install_preflight(no_pause);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    ASSERT_EQ(results[0].has_value() + results[1].has_value(), 1) << "round " << round;
    // Picks the failed result. If results[0] won, results[1] must hold the refusal; otherwise
    // results[0] must.
    EXPECT_EQ((results[0] ? results[1] : results[0]).error(), refused());
    // Clears the flag so that the next round's two threads race from a free state.
    release_install_flag();
  }
  release_install_flag();  // releasing twice is harmless
  EXPECT_TRUE(install_preflight(no_pause).has_value());
}

TEST_F(InstallGuard, PurgesLeftoversOnlyWhenTheRecordIsMissing) {
  const auto disk = distro_location_dir() / "ext4.vhdx";
  write_file(disk, "disk");

  // A corrupt record still counts as present.
  write_file(setup_json_path(), "not json");
  // The record is present though unparsable, so the preflight succeeds and purges nothing.
  const auto first = install_preflight(no_pause);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::exists(disk));

  // A refused preflight touches nothing.
  fs::remove(setup_json_path());
  EXPECT_EQ(install_preflight(no_pause).error(), refused());
  EXPECT_TRUE(fs::exists(disk));
  // The refusal left the first claim's flag set; a refused call does not clear it.
  EXPECT_TRUE(INSTALL_IN_PROGRESS.load());

  release_install_flag();
  ASSERT_TRUE(install_preflight(no_pause).has_value());
  // With no setup record and the flag free, the preflight removes the whole state root, the disk
  // under it included.
  EXPECT_FALSE(fs::exists(state_root()));
}

TEST_F(InstallGuard, AnInterruptedInstallsRecordKeepsTheStateRoot) {
  const auto disk = distro_location_dir() / "ext4.vhdx";
  for (const char* record :
       {R"({"distro": "kobrethun-ubuntu", "bundleVersion": "1.3.5"})", "damaged"}) {
    SCOPED_TRACE(record);
    write_file(disk, "disk");
    // A well-formed and an unparsable in-progress record both keep the disk through the preflight.
    write_file(in_progress_record_path(), record);
    ASSERT_TRUE(install_preflight(no_pause).has_value());
    release_install_flag();
    EXPECT_TRUE(fs::exists(disk));
  }
}

TEST_F(InstallGuard, ARecordThatIsALinkKeepsTheStateRootLikeADamagedOne) {
  const auto disk = distro_location_dir() / "ext4.vhdx";
  for (const auto& record : {setup_json_path(), in_progress_record_path()}) {
    SCOPED_TRACE(record.filename());
    write_file(disk, "disk");
    // A dangling symlink in place of either record still counts as present.
    fs::create_symlink(dir_.path() / "nowhere", record);
    ASSERT_TRUE(install_preflight(no_pause).has_value());
    release_install_flag();
    EXPECT_TRUE(fs::exists(disk));
    // Removes the link so that the next iteration sees only the other record.
    fs::remove(record);
  }
}

}  // namespace
}  // namespace kobrethun
