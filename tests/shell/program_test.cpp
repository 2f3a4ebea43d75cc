// The program itself, started as a user would start it, on a private X display.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib's macros must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.hpp"

// The parent's environment, copied into the child's with chosen variables left out.
extern char** environ;

namespace {

// Registered during static initialisation, so GoogleTest sets this environment up before any test
// in this file runs.
const auto* const kXvfb =
    testing::AddGlobalTestEnvironment(new kobrethun::testing_support::XvfbEnvironment);

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
};

// Matching on "NAME=" drops only that exact variable; unsetting DISPLAY keeps a variable such as
// DISPLAY_X.
Child start_program(const std::vector<std::string>& unset) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const auto& name : unset)
      drop = drop || entry.starts_with(name + "=");
    if (!drop)
      env_text.push_back(entry);
  }
  // envp points into the strings held by env_text, so env_text must stay alive until posix_spawn
  // has returned.
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the pipe's write end, and the child closes its copy of the
  // read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(KOBRETHUN_PROGRAM), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, KOBRETHUN_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that drain sees end of file once the child exits; otherwise
  // read would block forever.
  close(fds[1]);
  child.err = fds[0];
  return child;
}

// Waits for the child's end; its exit status, or nothing on timeout (the child is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this a poll. A child ended by a signal reports -1 rather than a status.
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is killed and reaped, so no zombie outlives the test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  // Reads until end of file or an error, blocking until every holder of the write end has closed
  // it.
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::string window_name(Display* x, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Asks for up to 1024 32-bit units of UTF8_STRING. A missing property or a failed request yields
  // an empty name.
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) != Success ||
      !data)
    return {};
  std::string name(reinterpret_cast<char*>(data), count);
  XFree(data);
  return name;
}

Window find_window(Display* x, const std::string& title, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    // Only direct children of the root are searched, and only mapped ones whose title matches
    // exactly count. The list is freed on every path.
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
          window_name(x, children[i]) == title) {
        Window found = children[i];
        XFree(children);
        return found;
      }
    }
    if (children)
      XFree(children);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST(Program, OpensItsWindowAndEndsWhenTheWindowCloses) {
  Child child = start_program({});
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  Window w = find_window(x, "KobreThun Setup (runtime)", std::chrono::seconds(30));
  // Without a window the child is killed and reaped first. Its standard error is then drained into
  // the message, because FAIL returns from the test.
  if (w == 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    FAIL() << "no window; standard error: " << drain(child.err);
  }
  XWindowAttributes a;
  XGetWindowAttributes(x, w, &a);
  EXPECT_EQ(a.width, 720);
  EXPECT_EQ(a.height, 560);

  // What a window manager sends when the user clicks the close button.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window.
  XSendEvent(x, w, False, NoEventMask, &close);
  // The flush makes sure the message has left before the connection is closed.
  XFlush(x);
  XCloseDisplay(x);
  // The program must end by itself with status 0 within 20 seconds of the close request.
  EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(20)), 0);
  drain(child.err);
}

TEST(Program, WithoutADisplayStopsWithTheShellsError) {
  // Without DISPLAY the program must end with status 101 and write the shell's one-line error to
  // standard error.
  Child child = start_program({"DISPLAY"});
  auto status = wait_exit(child.pid, std::chrono::seconds(20));
  std::string err = drain(child.err);
  EXPECT_EQ(status, 101);
  EXPECT_NE(err.find("run KobreThun Setup (runtime): cannot open the display\n"), std::string::npos)
      << err;
}

}  // namespace
