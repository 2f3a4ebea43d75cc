// The test-bundle maker: what other suites and the demo rely on it to produce.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/setup/bundle_verification.hpp"
#include "runtime_installer/setup/checksum_list.hpp"
#include "simhost/bundle_maker.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// exit_code stays -1 when popen fails or the command does not exit normally.
struct ShellRun {
  std::string output;
  int exit_code = -1;
};

// Runs a shell command line built from fixed text and scratch paths only.
ShellRun shell_run(const std::string& command) {
  ShellRun result;
  // stderr is discarded, so output holds stdout alone; the tests compare it exactly.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe)
    return result;
  char buffer[4096];
  // Appends chunks until fread returns 0, whether at end of file or on error.
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal reports -1, not a status.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Wraps the path in single quotes so spaces and other shell characters in scratch paths reach the
// command as one word.
std::string quoted(const fs::path& path) {
  std::string out = "'";
  out += path.string();
  out += '\'';
  return out;
}

TEST(BundleMaker, DefaultBundleHasTheLayoutAndListsTheTarball) {
  const ScratchDir out;
  const simhost::BundleSpec recipe;
  ASSERT_TRUE(simhost::make_bundle(recipe, out.path));
  // The five top-level files the bundle must contain next to each other.
  for (const std::string_view name :
       {BUNDLE_TARBALL_NAME, SHA256SUMS_NAME, SHA256SUMS_SIGNATURE_NAME, MANIFEST_NAME,
        MANIFEST_SIGNATURE_NAME}) {
    EXPECT_TRUE(fs::is_regular_file(out.path / name)) << name;
  }

  const ScratchDir extracted;
  ASSERT_EQ(shell_run("tar -xzf " + quoted(out.path / BUNDLE_TARBALL_NAME) + " -C " +
                      quoted(extracted.path))
                .exit_code,
            0);
  const fs::path root = extracted.path / BUNDLE_TOP_DIRECTORY;
  for (const char* file :
       {"install/wsl/provision-wsl.sh", "bin/kobrethun-proxy", "bin/kobrethun-policy",
        "bin/kobrethun-launcher", "bin/kobrethun-workspace-manager"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    // Each listed file must also carry the owner's execute bit after extraction.
    EXPECT_NE(fs::status(root / file).permissions() & fs::perms::owner_exec, fs::perms::none)
        << file;
  }
  // Extraction must yield exactly one entry, the top directory, so nothing spills beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(extracted.path), fs::directory_iterator()), 1);

  const auto sums = parse_sha256sums(*simhost::read_whole_file(out.path / SHA256SUMS_NAME));
  ASSERT_TRUE(sums);
  // The checksum list must name the tarball and nothing else.
  ASSERT_EQ(sums->size(), 1u);
  EXPECT_EQ((*sums)[0].name, BUNDLE_TARBALL_NAME);
}

TEST(BundleMaker, TarballHoldsAGivenTreeAsItIs) {
  const ScratchDir tree;
  fs::create_directories(tree.path / "elsewhere" / "bin");
  testing::write_file(tree.path / "elsewhere" / "bin" / "tool", "x");
  const ScratchDir out;
  simhost::BundleSpec recipe;
  recipe.tree = tree.path;
  ASSERT_TRUE(simhost::make_bundle(recipe, out.path));
  const ShellRun listing = shell_run("tar -tzf " + quoted(out.path / BUNDLE_TARBALL_NAME));
  // tar lists the given tree exactly, directories with a trailing slash and no top directory
  // added, so the maker does not rearrange a supplied tree.
  EXPECT_EQ(listing.output, "elsewhere/\nelsewhere/bin/\nelsewhere/bin/tool\n");
  // Still a validly signed bundle: the layout is extraction's business, not verification's.
  EXPECT_TRUE(verify_bundle(out.path, testing::release_config()));
}

// last_line is the final output line. step_lines counts lines that begin with "PROVISION "
// including the space, so the DONE and FAILED markers are not counted.
struct ScriptCase {
  std::string name;
  simhost::ProvisionBehaviour behaviour;
  std::string last_line;
  int exit_code;
  unsigned step_lines;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class ProvisionScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ProvisionScript, SpeaksTheProgressProtocol) {
  const ScratchDir tree;
  ASSERT_TRUE(simhost::write_default_tree(tree.path, GetParam().behaviour));
  const fs::path root = tree.path / BUNDLE_TOP_DIRECTORY;
  const ShellRun result =
      shell_run("bash " + quoted(root / "install/wsl/provision-wsl.sh") + " --src " + quoted(root));
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.output;
  unsigned steps = 0;
  std::string last;
  std::size_t start = 0;
  // Splits stdout on newlines, keeping the last line seen and counting progress lines. In the
  // cases here, a completed run gives two progress lines per step: 7 steps give 14 and 2 give 4.
  while (start < result.output.size()) {
    const std::size_t end = result.output.find('\n', start);
    last = result.output.substr(start, end - start);
    if (last.starts_with("PROVISION "))
      ++steps;
    start = end + 1;
  }
  EXPECT_EQ(last, GetParam().last_line) << result.output;
  EXPECT_EQ(steps, GetParam().step_lines) << result.output;
}

simhost::ProvisionBehaviour failing_at(unsigned step, std::string message) {
  simhost::ProvisionBehaviour behaviour;
  behaviour.fail_at_step = step;
  behaviour.fail_message = std::move(message);
  return behaviour;
}

// Lets the script stop after steps with the given exit code and no final marker, to check the
// output that follows.
simhost::ProvisionBehaviour without_marker(unsigned steps, int exit_code) {
  simhost::ProvisionBehaviour behaviour;
  behaviour.steps = steps;
  behaviour.print_done = false;
  behaviour.exit_code = exit_code;
  return behaviour;
}

simhost::ProvisionBehaviour with_done() {
  return simhost::ProvisionBehaviour();
}

// The last argument names each instance after ScriptCase::name, giving test names such as
// FailsAtStep3.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, ProvisionScript,
    ::testing::Values(ScriptCase{"Finishes", with_done(), "PROVISION-DONE", 0, 14},
                      ScriptCase{"NoMarkerExit0", without_marker(7, 0),
                                 "PROVISION 7/7 Enforcing forced egress OK", 0, 14},
                      ScriptCase{"FailsAtStep3", failing_at(3, "disk full"),
                                 "PROVISION-FAILED disk full", 1, 6},
                      ScriptCase{"NoMarkerExit2", without_marker(2, 2),
                                 "PROVISION 2/2 Installing packages OK", 2, 4}),
    [](const ::testing::TestParamInfo<ScriptCase>& param_info) { return param_info.param.name; });

// The same command runs twice on the same tree: the first must fail at the systemd step after
// printing step 1, and the second must finish. Whatever the first run records therefore persists
// between invocations.
TEST(ProvisionScriptRestart, FailsOverSystemdOnceThenGoesThrough) {
  const ScratchDir tree;
  simhost::ProvisionBehaviour behaviour;
  behaviour.systemd_needs_restart = true;
  ASSERT_TRUE(simhost::write_default_tree(tree.path, behaviour));
  const fs::path root = tree.path / BUNDLE_TOP_DIRECTORY;
  const std::string command =
      "bash " + quoted(root / "install/wsl/provision-wsl.sh") + " --src " + quoted(root);
  const ShellRun first = shell_run(command);
  EXPECT_NE(first.exit_code, 0);
  EXPECT_NE(first.output.find("PROVISION 1/7 "), std::string::npos);
  EXPECT_NE(first.output.find("PROVISION-FAILED systemd"), std::string::npos) << first.output;
  const ShellRun second = shell_run(command);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(second.output.ends_with("PROVISION-DONE\n")) << second.output;
}

TEST(ProvisionScriptRestart, RefusesAMissingSource) {
  const ScratchDir tree;
  ASSERT_TRUE(simhost::write_default_tree(tree.path));
  // The script is pointed at a source directory that does not exist. It must exit 1 with the
  // failure marker as the very first output.
  const ShellRun result = shell_run(
      "bash " + quoted(tree.path / BUNDLE_TOP_DIRECTORY / "install/wsl/provision-wsl.sh") +
      " --src " + quoted(tree.path / "nowhere"));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.output.starts_with("PROVISION-FAILED bundle source not found"))
      << result.output;
}

// Runs the built maker binary: the unlisted-tarball variant must produce a bundle whose
// verification fails for exactly that reason, and an unknown --break value must exit with 2.
TEST(BundleMakerCommand, WritesTheRequestedVariant) {
  const ScratchDir out;
  const fs::path maker =
      fs::path(KOBRETHUN_BINARY_DIR) / "simhost/bundle-maker/kobrethun-bundle-maker";
  ASSERT_EQ(shell_run(quoted(maker) + " --out " + quoted(out.path) +
                      " --break unlisted-tarball --commit abc")
                .exit_code,
            0);
  const auto result = verify_bundle(out.path, testing::release_config());
  ASSERT_FALSE(result);
  EXPECT_EQ(testing::verify_text(result.error()),
            "bundle file kobrethun-1.3.5.tar.gz is missing from SHA256SUMS");
  EXPECT_EQ(shell_run(quoted(maker) + " --out " + quoted(out.path) + " --break nonsense").exit_code,
            2);
}

}  // namespace
}  // namespace kobrethun
