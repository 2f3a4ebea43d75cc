#pragma once

// A private X server for tests that open real windows.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Starts Xvfb on a display number it picks itself and points GTK (and children) at it.
namespace kobrethun::testing_support {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No session or accessibility bus here.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Xvfb has no GPU; GTK's GL renderer would spend seconds finding that out.
    setenv("GSK_RENDERER", "cairo", 1);
    // The web view keeps its data below these; keep it out of the user's home.
    auto home = std::filesystem::temp_directory_path() / ("shell-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    home_ = home;
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty())
      std::filesystem::remove_all(home_, ec);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path home_;
};

}  // namespace kobrethun::testing_support
