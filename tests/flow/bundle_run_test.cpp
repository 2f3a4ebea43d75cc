#include "runtime_installer/flow/bundle_extract.hpp"
#include "runtime_installer/flow/provisioner.hpp"

#include "platform/environment.hpp"
#include "simhost/testing/sim_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kobrethun {
namespace {

namespace fs = std::filesystem;

// The bundle's own script, unpacked by real tar, run through the simulated wsl.exe: the layout
// the maker writes, the arguments the engine passes and the protocol must all agree.
TEST(BundleRun, TheMakersBundleExtractsAndProvisionsInSevenSteps) {
  simhost::SimHost host;
  host.add_distro("kobrethun-ubuntu");
  const fs::path base = platform::temp_directory() /
                        ("kobrethun-bundle-run-test-" + std::to_string(platform::process_id()));
  fs::remove_all(base);
  const fs::path work = base / "work", extraction = base / "bundle" / "1.3.5";
  const std::string make = std::string(KOBRETHUN_BUNDLE_MAKER) + " --out '" + work.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  const auto extracted = extract_bundle_step(work / "kobrethun-1.3.5.tar.gz", extraction, work);
  ASSERT_TRUE(extracted.has_value()) << engine_error_message(extracted.error());

  std::vector<ProgressEvent::ProvisionStep> steps;
  const auto sink = [&](const ProgressEvent& e) {
    steps.push_back(*e.get_if<ProgressEvent::ProvisionStep>());
  };
  std::atomic<bool> cancel{false};
  const auto result = run_provisioner(extraction, base / "log", sink, cancel);
  ASSERT_TRUE(result.has_value()) << engine_error_message(result.error());
  ASSERT_EQ(steps.size(), 14u);  // each step reported running, then OK
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].index, i / 2 + 1);
    EXPECT_EQ(steps[i].total, 7u);
    EXPECT_FALSE(steps[i].name.empty());
  }
  std::ifstream log(base / "log" / "provisioner.log");
  std::string first_line;
  std::getline(log, first_line);
  EXPECT_EQ(first_line, "provisioning from " + bundle_root(extraction).string());
  fs::remove_all(base);
}

}  // namespace
}  // namespace kobrethun
