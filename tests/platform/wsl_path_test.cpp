/*
 * Checks how wsl_path maps Windows paths onto the /mnt drive mounts. Outside Windows it also
 * checks that distro_path leaves a host path unchanged.
 */
#include "platform/distro_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kobrethun::platform {
namespace {

TEST(WslPath, MapsWindowsPathsOntoTheDriveMounts) {
  // Each row pairs an input with its expected output. An ASCII first letter is lower-cased, while
  // others such as É are kept. Runs of either slash become one '/', a trailing slash stays, and an
  // empty input gives drive c.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"(C:\ProgramData\kobrethun\bundle\1.3.5\kobrethun-1.3.5)",
       "/mnt/c/ProgramData/kobrethun/bundle/1.3.5/kobrethun-1.3.5"},
      {"", "/mnt/c/"},
      {R"(D:\x\y)", "/mnt/d/x/y"},
      {"C:/a", "/mnt/c/a"},
      {"e:", "/mnt/e/"},
      {R"(C:\\\a\b\)", "/mnt/c/a/b/"},
      {"C", "/mnt/c/"},
      {R"(1?\a)", "/mnt/1/a"},  // any first character stays, the second is skipped
      {"\u00c9:\\x", "/mnt/\u00c9/x"},
      {"Z\u00e9/x", "/mnt/z/x"},  // the second character is skipped whatever its length
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(wsl_path(in), out) << in;
}

#ifndef _WIN32
TEST(DistroPath, IsTheHostPathUnchangedWhereTheDistributionSharesTheFileSystem) {
  EXPECT_EQ(distro_path("/tmp/kobrethun/bundle/1.3.5"), "/tmp/kobrethun/bundle/1.3.5");
}
#endif

}  // namespace
}  // namespace kobrethun::platform
