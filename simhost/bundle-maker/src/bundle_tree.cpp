/*
 * Generates the default bundle tree and packs a tree into a gzip tarball. provision_script emits a
 * bash script that reports PROVISION progress lines on standard output, shaped by a
 * ProvisionBehaviour. The script ends with PROVISION-DONE or PROVISION-FAILED. write_default_tree
 * writes that script, the four program scripts and a README under BUNDLE_TOP_DIRECTORY.
 * write_tarball runs the system tar on the sorted top-level entries, with fixed owner, group and
 * name order.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "runtime_installer/setup/bundle_files.hpp"
#include "simhost/bundle_maker.hpp"

// Passed to posix_spawnp so tar inherits this process's environment, including PATH for finding
// tar.
extern char** environ;

namespace kobrethun::simhost {
namespace fs = std::filesystem;
namespace {

constexpr const char* STEP_TITLES[] = {
    "Checking the platform",         "Installing packages",
    "Checking the runtime contract", "Creating the runtime identities",
    "Installing the runtime files",  "Starting the runtime services",
    "Enforcing forced egress"};

constexpr const char* RUNTIME_PROGRAMS[] = {"kobrethun-proxy", "kobrethun-policy",
                                            "kobrethun-launcher", "kobrethun-workspace-manager"};

// Steps 1 to 7 take the table title. Any other step becomes "Step" plus the number with no space,
// so 9 gives "Step9".
std::string title_of(unsigned step) {
  constexpr unsigned known = sizeof(STEP_TITLES) / sizeof(STEP_TITLES[0]);
  return step >= 1 && step <= known ? STEP_TITLES[step - 1] : "Step" + std::to_string(step);
}

// Single-quoted for the shell.
std::string shell_quoted(std::string_view text) {
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view content,
                                            bool executable) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out)
    return std::unexpected("cannot write " + path.string());
  if (executable) {
    // Adds only the execute bits, keeping whatever read and write bits the new file was created
    // with.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec)
      return std::unexpected("cannot make " + path.string() + " executable: " + ec.message());
  }
  return {};
}

}  // namespace

// In the generated script, ${2-} yields an empty value when --src is last, and "shift 2 || shift"
// still consumes it. A missing source or a source without bin fails with exit 1 before any step.
std::string provision_script(const ProvisionBehaviour& b) {
  const std::string total = std::to_string(b.steps);
  std::string s =
      "#!/usr/bin/env bash\n"
      "# Provisions the KobreThun runtime in the distribution (test bundle).\n"
      "# Progress goes to standard output as PROVISION lines, diagnostics to standard error.\n"
      "set -u\n"
      "src=\n"
      "while [ $# -gt 0 ]; do\n"
      "  case \"$1\" in\n"
      "    --src) src=${2-}; shift 2 || shift ;;\n"
      "    *) shift ;;\n"
      "  esac\n"
      "done\n"
      "if [ -z \"$src\" ] || [ ! -d \"$src/bin\" ]; then\n"
      "  echo \"PROVISION-FAILED bundle source not found: $src\"\n"
      "  exit 1\n"
      "fi\n"
      "echo \"provisioning from $src\" >&2\n";
  // The marker is created in $src on the first run, which then fails at step 1. Any later run with
  // the same source finds the marker and goes on.
  if (b.systemd_needs_restart) {
    s += "marker=\"$src/.systemd-restart-seen\"\n"
         "if [ ! -e \"$marker\" ]; then\n"
         "  : > \"$marker\"\n"
         "  echo \"PROVISION 1/" +
         total + " " + title_of(1) +
         "...\"\n"
         "  echo \"PROVISION-FAILED systemd is not running as PID 1 yet; restart the distro\"\n"
         "  exit 1\n"
         "fi\n";
  }
  for (unsigned step = 1; step <= b.steps; ++step) {
    const std::string counter = std::to_string(step) + "/" + total;
    s += "echo " + shell_quoted("PROVISION " + counter + " " + title_of(step) + "...") + "\n";
    s += "echo " + shell_quoted("step " + std::to_string(step) + ": " + title_of(step)) + " >&2\n";
    // The failing step prints its FAILED line and PROVISION-FAILED, then exits 1. Returning here
    // skips later steps, PROVISION-DONE and exit_code. A fail_at_step of 0 or above steps never
    // matches.
    if (step == b.fail_at_step) {
      s += "echo " +
           shell_quoted("PROVISION " + counter + " " + title_of(step) +
                        " FAILED: " + b.fail_message) +
           "\n";
      s += "echo " + shell_quoted("PROVISION-FAILED " + b.fail_message) + "\n";
      s += "exit 1\n";
      return s;
    }
    s += "echo " + shell_quoted("PROVISION " + counter + " " + title_of(step) + " OK") + "\n";
  }
  if (b.print_done)
    s += "echo PROVISION-DONE\n";
  s += "exit " + std::to_string(b.exit_code) + "\n";
  return s;
}

std::expected<void, std::string> write_default_tree(const fs::path& root,
                                                    const ProvisionBehaviour& behaviour) {
  const fs::path bundle = root / BUNDLE_TOP_DIRECTORY;
  if (auto ok = write_file(bundle / "install" / "wsl" / "provision-wsl.sh",
                           provision_script(behaviour), true);
      !ok) {
    return ok;
  }
  for (const char* program : RUNTIME_PROGRAMS) {
    const std::string body = "#!/bin/sh\n# " + std::string(program) +
                             " (test bundle stand-in)\necho \"" + program + " 1.3.5\"\n";
    if (auto ok = write_file(bundle / "bin" / program, body, true); !ok)
      return ok;
  }
  return write_file(bundle / "README", "KobreThun runtime 1.3.5 (test bundle)\n", false);
}

std::expected<void, std::string> write_tarball(const fs::path& root, const fs::path& tarball) {
  std::error_code ec;
  std::vector<std::string> entries;
  // An error from opening the directory lands in ec and the loop body does not run.
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    entries.push_back(entry.path().filename().string());
  }
  if (ec)
    return std::unexpected("cannot list " + root.string() + ": " + ec.message());
  // Sorting here, together with --sort=name and the fixed numeric owner and group, keeps the
  // archive's entry order and ownership the same across runs.
  std::sort(entries.begin(), entries.end());

  std::vector<std::string> args = {
      "tar",  "--sort=name",    "--owner=0", "--group=0",   "--numeric-owner",
      "-czf", tarball.string(), "-C",        root.string(), "--"};
  args.insert(args.end(), entries.begin(), entries.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until posix_spawnp has run.
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int err = posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(std::string("cannot start tar: ") + std::strerror(err));
  }
  int status = 0;
  // Retries while waitpid is interrupted by a signal.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(std::string("cannot wait for tar"));
  }
  // A nonzero exit or death by a signal is reported with the raw wait status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("tar failed with status " + std::to_string(status));
  }
  return {};
}

}  // namespace kobrethun::simhost
