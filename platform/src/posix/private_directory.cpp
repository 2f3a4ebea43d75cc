#include "platform/private_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kobrethun::platform {

namespace fs = std::filesystem;

std::expected<void, PrivateDirectoryError> ensure_private_directory(const fs::path& dir) {
  const auto fail = [](PrivateDirectoryProblem problem, std::error_code ec = {}) {
    return std::unexpected(PrivateDirectoryError{problem, ec});
  };
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return fail(PrivateDirectoryProblem::CannotCreate, ec);
  }
  if (::mkdir(dir.c_str(), 0700) == 0)
    return {};
  if (errno != EEXIST)
    return fail(PrivateDirectoryProblem::CannotCreate, {errno, std::generic_category()});

  // Someone may have been first: what is there must be ours and closed to others.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(PrivateDirectoryProblem::CannotCreate, {errno, std::generic_category()});
  if (!S_ISDIR(st.st_mode))
    return fail(PrivateDirectoryProblem::NotADirectory);
  if (st.st_uid != ::geteuid())
    return fail(PrivateDirectoryProblem::ForeignOwner);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(PrivateDirectoryProblem::OpenToOthers);
  return {};
}

}  // namespace kobrethun::platform
