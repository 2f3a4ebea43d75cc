/*
 * Checks that UniqueFd keeps a descriptor with one owner at a time: a move hands it over and
 * closes whatever the target held, reset closes the old descriptor, and release gives it up
 * without closing it. Pipe ends serve as real descriptors, and fcntl tells whether each is still
 * open.
 */
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

namespace kobrethun::platform {
namespace {

// F_GETFD returns -1 for a descriptor that is not open, so this reads openness without changing
// the descriptor.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

std::array<int, 2> make_pipe() {
  std::array<int, 2> ends{-1, -1};
  EXPECT_EQ(::pipe(ends.data()), 0);
  return ends;
}

TEST(UniqueFd, AMoveLeavesOneOwnerAndClosesWhatTheTargetHeld) {
  const auto [read_end, write_end] = make_pipe();
  {
    UniqueFd source(read_end);
    UniqueFd target(write_end);
    // Move-assigning closes write_end, which target owned until now, and leaves source empty.
    target = std::move(source);
    EXPECT_FALSE(source);
    EXPECT_FALSE(is_open(write_end));
    EXPECT_EQ(target.get(), read_end);

    const UniqueFd last(std::move(target));
    EXPECT_FALSE(target);
    EXPECT_TRUE(is_open(read_end));
  }
  // Leaving the block destroys last, the only owner left, so read_end must now be closed.
  EXPECT_FALSE(is_open(read_end));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseGivesItAway) {
  const auto [read_end, write_end] = make_pipe();
  UniqueFd fd(read_end);
  fd.reset(write_end);
  EXPECT_FALSE(is_open(read_end));

  const int released = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_EQ(released, write_end);
  EXPECT_TRUE(is_open(write_end));
  ::close(released);
}

}  // namespace
}  // namespace kobrethun::platform
