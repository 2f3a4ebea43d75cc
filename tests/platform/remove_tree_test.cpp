#include "platform/remove_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_dir.hpp"

namespace kobrethun::platform {
namespace {

namespace fs = std::filesystem;

// Another process emptying the tree at the same time: a success must mean the tree is gone,
// and a tree left behind must come with an error.
TEST(RemoveTree, ReportsSuccessOnlyWhenTheTreeIsGoneWhileEntriesVanishUnderIt) {
  const testing::ScratchDir scratch;
  const fs::path base = scratch.path() / "tree";
  for (int round = 0; round < 30; ++round) {
    fs::remove_all(base);
    for (int d = 0; d < 40; ++d) {
      const fs::path dir = base / ("d" + std::to_string(d)) / "inner";
      fs::create_directories(dir);
      std::ofstream(dir / "file") << "x";
    }
    std::thread other([&] {
      for (int d = 39; d >= 0; --d) {
        std::error_code ignored;
        fs::remove_all(base / ("d" + std::to_string(d)), ignored);
      }
    });
    std::error_code ec;
    remove_tree(base, ec);
    other.join();
    const bool gone = fs::symlink_status(base).type() == fs::file_type::not_found;
    EXPECT_EQ(!ec, gone) << "round " << round << ": " << ec.message();
  }
  fs::remove_all(base);

  std::error_code ec;
  remove_tree(base, ec);
  EXPECT_FALSE(ec) << "nothing there is no error";
}

}  // namespace
}  // namespace kobrethun::platform
