/*
 * Creates directories only the current user can enter and judges whether existing paths have the
 * owner and permissions wanted. A new directory gets mode 0700; when the name already exists, the
 * entry itself, links not followed, must be a directory of the effective user, and it is then
 * either forced to 0700 or only checked for group and other write bits.
 */
#include "platform/private_directory.hpp"

#include "errno_error.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobrethun::platform {

namespace fs = std::filesystem;

namespace {

using posix::last_error;

// mkdir applies the umask to this mode, which can only narrow it.
constexpr mode_t PRIVATE_MODE = 0700;

std::unexpected<PrivateDirectoryError> fail(PrivateDirectoryProblem problem,
                                            std::error_code ec = {}) {
  return std::unexpected(PrivateDirectoryError{problem, ec});
}

// Changes the mode through a descriptor of the very directory that was judged, so a link swapped
// in meanwhile is refused rather than followed.
std::expected<void, PrivateDirectoryError> make_private(const fs::path& dir,
                                                        const struct stat& judged) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return fail(PrivateDirectoryProblem::CannotMakePrivate, last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(PrivateDirectoryProblem::CannotMakePrivate, last_error());
  // A different device or inode means the entry was replaced after lstat judged it.
  if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino)
    return fail(PrivateDirectoryProblem::NotADirectory);
  if (::fchmod(fd.get(), PRIVATE_MODE) != 0)
    return fail(PrivateDirectoryProblem::CannotMakePrivate, last_error());
  return {};
}

}  // namespace

std::expected<void, PrivateDirectoryError> ensure_private_directory(const fs::path& dir,
                                                                    ExistingDirectory existing) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    // Parents are made with the default mode and are not checked here.
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return fail(PrivateDirectoryProblem::CannotCreate, ec);
  }
  const auto created = create_private_directory(dir);
  if (created)
    return {};
  // Only an existing entry is looked at further; any other mkdir failure ends the call.
  if (created.error() != std::errc::file_exists)
    return fail(PrivateDirectoryProblem::CannotCreate, created.error());

  // Someone may have been first: what is there must be ours and closed to others.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(PrivateDirectoryProblem::CannotCreate, last_error());
  if (!S_ISDIR(st.st_mode))
    return fail(PrivateDirectoryProblem::NotADirectory);
  if (st.st_uid != ::geteuid())
    return fail(PrivateDirectoryProblem::ForeignOwner);
  // MakePrivate changes the mode through make_private; otherwise a directory writable by group or
  // others is refused but left as it is.
  if (existing == ExistingDirectory::MakePrivate)
    return make_private(dir, st);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(PrivateDirectoryProblem::OpenToOthers);
  return {};
}

std::expected<void, std::error_code> create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), PRIVATE_MODE) != 0)
    return std::unexpected(last_error());
  return {};
}

bool is_own_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

namespace {

// Besides the effective user, root is an accepted owner.
bool trusted_owner(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

}  // namespace

bool is_trusted_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted_owner(st) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Files are checked for type and owner only, not for their mode bits.
bool is_trusted_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trusted_owner(st);
}

}  // namespace kobrethun::platform
