#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace kobrethun::platform {

// Why an existing directory cannot be trusted as private.
enum class PrivateDirectoryProblem {
  CannotCreate,   // neither created nor found; `error` says why
  CannotMakePrivate,  // there and ours, but its access cannot be changed; `error` says why
  NotADirectory,  // a link, a file or anything else of that name
  ForeignOwner,   // owned by another user
  OpenToOthers,   // others may add, remove or replace its entries
};

struct PrivateDirectoryError {
  PrivateDirectoryProblem problem;
  std::error_code error;  // set for CannotCreate and CannotMakePrivate only
};

// What becomes of an existing directory of the current user.
enum class ExistingDirectory {
  MustBePrivate,  // refused when others may write to it
  MakePrivate,    // given the access of a new one, whatever it had
};

// Creates `dir` (missing parents too) with access for the current user alone, or accepts an
// existing one only when it is a real directory owned by the current user that nobody else can
// write to (or, with MakePrivate, that is then closed to others). POSIX: mode 0700, lstat, owner
// uid, no group or other write bit. Windows: the owner SID and a DACL without write rights for
// others.
std::expected<void, PrivateDirectoryError> ensure_private_directory(
    const std::filesystem::path& dir,
    ExistingDirectory existing = ExistingDirectory::MustBePrivate);

// Creates `dir`, which must not exist yet, with the access `ensure_private_directory` gives a new
// one; its parent must exist. Whatever has the name already makes it fail.
std::expected<void, std::error_code> create_private_directory(const std::filesystem::path& dir);

// Whether `path` itself, not what a link names, is a directory owned by the current user.
bool is_own_directory(const std::filesystem::path& path);

// Whether `path` itself, not what a link names, is a directory whose entries only trusted hands
// can have put there: its owner is the current user or whoever can do anything on the machine
// anyway (POSIX: root; Windows: SYSTEM and the Administrators group, which own what an elevated
// user makes), and nobody else may add to it (POSIX: no group or other write bit; Windows: no
// right to add files or folders, or to take the directory over, for anyone but the user, SYSTEM
// and the Administrators).
bool is_trusted_directory(const std::filesystem::path& path);

// Whether `path` itself, not what a link names, is a regular file owned by the current user or
// by those trusted owners.
bool is_trusted_file(const std::filesystem::path& path);

}  // namespace kobrethun::platform
