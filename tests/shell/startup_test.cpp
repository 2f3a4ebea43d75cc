// Building the application context on its own start-up thread.

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "installer_config/app_config.hpp"
#include "startup.hpp"

namespace kobrethun::gui {
namespace {

TEST(StartupThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  // The lambda records whether it ran on another thread and that thread's stack size, then builds
  // the real context.
  shell::Context context = build_context_on_startup_thread([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return config::build_app_context(config::embedded_assets());
  });
  EXPECT_TRUE(other_thread);
  // At least 8 MiB, that is 8388608 bytes.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context.window.title, "KobreThun Setup (runtime)");
}

TEST(StartupThreadDeathTest, AFailedBuildWritesOneLineAndExits101) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = [] {
    // A build that returns an error and a build that throws must both end the process with status
    // 101 and the same single line.
    return std::expected<shell::Context, std::string>(std::unexpected("bad version"));
  };
  EXPECT_EXIT(build_context_on_startup_thread(failing), testing::ExitedWithCode(101),
              "^the generated application context failed during its creation: bad version\n$");
  auto throwing = []() -> std::expected<shell::Context, std::string> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EXIT(build_context_on_startup_thread(throwing), testing::ExitedWithCode(101),
              "^the generated application context failed during its creation: out of memory\n$");
}

}  // namespace
}  // namespace kobrethun::gui
