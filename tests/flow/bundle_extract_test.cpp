/*
 * Tests how a bundle tarball is unpacked and judged. required_bundle_files gives a fixed list: the
 * provisioning script, the manifest in the work folder, then four binaries. missing_bundle_files
 * keeps only the entries that are not regular files below real folders the process owns.
 * judge_extraction turns a TarOutcome and that list into an error, a warning line or nothing.
 * extract_bundle runs a tar program with a time budget. extract_bundle_step creates a fresh
 * private extraction folder, clears earlier runs, runs tar and judges the result. The fixture
 * builds a per-process temp tree, stages bundle files and packs them with the real tar.
 */
#include "runtime_installer/flow/bundle_extract.hpp"

#include "platform/environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The same text also comes back when the tar program cannot be started at all, as
// MissingTarProgramTimesOutAtOnce expects.
const char* const TIMED_OUT_TEXT =
    "the bundle tarball extraction timed out (tar was killed after the extraction budget)";

// Matches the Extract kind's template in engine_error_message.
std::string extract_text(const std::string& detail) {
  return "bundle extraction failed: " + detail;
}

// Success maps to "(success)", so a result that succeeds by mistake shows up as a readable
// mismatch instead of a call to error() on a value.
template <typename T>
std::string error_text(const EngineResult<T>& result) {
  return result ? "(success)" : engine_error_message(result.error());
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // any check reads the file.
  std::ofstream(path, std::ios::binary) << content;
}

void run_shell(const std::string& command) {
  // In a void helper, a fatal failure only returns from run_shell. The calling test keeps running.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class BundleExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. remove_all clears anything left by an
    // earlier run with the same id.
    base_ = platform::temp_directory() /
            ("kobrethun-extract-test-" + std::to_string(platform::process_id()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    // This folder is not created here. extract_bundle_step creates it, and the list tests create
    // it themselves.
    extraction_ = base_ / "bundle" / "1.3.5";
    work_ = base_ / "work";
    // The manifest belongs in the work folder, not in the tarball, and required_bundle_files looks
    // for it there.
    write_file(work_ / "manifest.json", "{}");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // A staging tree with every file the provisioning needs, below the given top directory.
  fs::path stage(const std::string& top) {
    // The staging parent is returned, not top, so the members passed to pack decide what the
    // tarball's first level is.
    const fs::path staging = base_ / "staging";
    const fs::path root = staging / top;
    write_file(root / "install" / "wsl" / "provision-wsl.sh", "#!/bin/bash\n");
    for (const char* name : {"kobrethun-proxy", "kobrethun-policy", "kobrethun-launcher",
                             "kobrethun-workspace-manager"}) {
      write_file(root / "bin" / name, "ELF");
    }
    return staging;
  }

  // Members are placed after -C unquoted, so several names can be passed in one string.
  fs::path pack(const fs::path& staging, const std::string& members = ".") {
    const fs::path tarball = work_ / "kobrethun-1.3.5.tar.gz";
    run_shell("tar -czf '" + tarball.string() + "' -C '" + staging.string() + "' " + members);
    return tarball;
  }

  // A tar stand-in: a shell script at an absolute path.
  std::string stand_in(const std::string& body) {
    const fs::path script = base_ / "tar-stand-in";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    // Owner read, write and execute is enough to run the script by its absolute path, with no PATH
    // lookup.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fs::path base_, extraction_, work_;
};

TEST_F(BundleExtract, RequiredFilesInTheirOrderAndWhatCountsAsMissing) {
  const fs::path root = extraction_ / "kobrethun-1.3.5";
  // The expected order is script, manifest, then the four binaries in staging order. Other tests
  // rely on this order for their expected error texts.
  EXPECT_THAT(
      required_bundle_files(extraction_, work_),
      ElementsAre(root / "install/wsl/provision-wsl.sh", work_ / "manifest.json",
                  root / "bin/kobrethun-proxy", root / "bin/kobrethun-policy",
                  root / "bin/kobrethun-launcher", root / "bin/kobrethun-workspace-manager"));
  fs::create_directories(extraction_);
  fs::copy(stage("kobrethun-1.3.5"), extraction_, fs::copy_options::recursive);
  EXPECT_THAT(missing_bundle_files(extraction_, work_), IsEmpty());

  // A directory in a file's place, and two gaps, listed in table order.
  fs::remove(root / "install/wsl/provision-wsl.sh");
  // A directory at the script's path counts as missing, so the check needs a regular file, not
  // just something existing at that path.
  fs::create_directory(root / "install/wsl/provision-wsl.sh");
  fs::remove(root / "bin/kobrethun-launcher");
  fs::remove(work_ / "manifest.json");
  // The list follows table order, not removal order: the manifest was removed after the launcher
  // but comes before it.
  EXPECT_THAT(missing_bundle_files(extraction_, work_),
              ElementsAre(root / "install/wsl/provision-wsl.sh", work_ / "manifest.json",
                          root / "bin/kobrethun-launcher"));
}

TEST(JudgeExtraction, FilesDecideAndTheStatusShapesTheText) {
  const std::vector<fs::path> none;
  const std::vector<fs::path> policy = {"/x/kobrethun-1.3.5/bin/kobrethun-policy"};
  const std::vector<fs::path> two = {"/x/kobrethun-1.3.5/install/wsl/provision-wsl.sh",
                                     "/w/manifest.json"};
  using E = TarOutcome::Exited;

  // A timeout fails even when no file is missing.
  EXPECT_EQ(error_text(judge_extraction({TarOutcome::TimedOut{}}, none)),
            extract_text(TIMED_OUT_TEXT));
  // Exit 0 with a gap is still a failure. With exit 0 the stderr text is dropped and no "tar
  // stderr" label appears.
  EXPECT_EQ(error_text(judge_extraction({E{0, "ignored\n"}}, policy)),
            extract_text("the bundle tarball could not be extracted (tar exit 0); missing: "
                         "/x/kobrethun-1.3.5/bin/kobrethun-policy"));
  // Missing paths are joined with ", ". A nonzero exit adds "; tar stderr: " with the output
  // trimmed: "  cannot open file\n" becomes "cannot open file".
  EXPECT_EQ(
      error_text(judge_extraction({E{2, "  cannot open file\n"}}, two)),
      extract_text("the bundle tarball could not be extracted (tar exit 2); missing: "
                   "/x/kobrethun-1.3.5/install/wsl/provision-wsl.sh, /w/manifest.json; tar stderr: "
                   "cannot open file"));
  // A negative exit code is printed in decimal as it is. Empty stderr still adds the label.
  EXPECT_EQ(
      error_text(judge_extraction({E{-1073741819, ""}}, policy)),
      extract_text("the bundle tarball could not be extracted (tar exit -1073741819); missing: "
                   "/x/kobrethun-1.3.5/bin/kobrethun-policy; tar stderr: "));
  // With nothing missing, a nonzero exit is a success that carries a warning line without a
  // trailing newline. Exit 0 gives nullopt and discards its chatter.
  EXPECT_EQ(judge_extraction({E{1, "symlink failed"}}, none).value(),
            std::optional<std::string>(
                "[kobrethun-setup] warning: tar exited 1 but every required bundle file was "
                "extracted (uncreatable entries such as symlinks); continuing"));
  EXPECT_EQ(judge_extraction({E{0, "chatter"}}, none).value(), std::nullopt);
}

TEST_F(BundleExtract, RealTarExtractsAGoodBundleIntoANewPrivateFolder) {
  // Without a "." member, whose mode tar would give the extraction folder.
  const fs::path tarball = pack(stage("kobrethun-1.3.5"), "kobrethun-1.3.5");
  // Both this leftover inside the target and the ".kobrethun-setup-old-1" sibling below must be
  // gone after the step.
  fs::create_directories(extraction_ / "stale");  // an earlier run's extraction
  // And an older one that could not be removed then.
  write_file(base_ / "bundle" / "1.3.5.kobrethun-setup-old-1" / "stale", "x");
  testing::internal::CaptureStderr();
  const auto result = extract_bundle_step(tarball, extraction_, work_);
  // A clean extraction writes no warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value()) << engine_error_message(result.error());
  EXPECT_TRUE(fs::is_regular_file(extraction_ / "kobrethun-1.3.5/bin/kobrethun-policy"));
  std::vector<fs::path> left;
  // Collects everything under bundle that is outside the new top folder. extraction_ does not
  // share that prefix, so only it should be collected.
  for (const auto& entry : fs::recursive_directory_iterator(base_ / "bundle"))
    if (!entry.path().string().starts_with((extraction_ / "kobrethun-1.3.5").string()))
      left.push_back(entry.path());
  EXPECT_THAT(left, ElementsAre(extraction_)) << "nothing of the earlier runs is left";
  // Exactly 0700: tar received no "." member to change this mode.
  EXPECT_EQ(fs::status(extraction_).permissions(), fs::perms::owner_all);
}

TEST_F(BundleExtract, WrongTopDirectoryMissesAllFiveBundlePaths) {
  // The tarball holds the wrong top folder. tar exits 0, and the five in-bundle files are listed,
  // but not the manifest, which is still in work_.
  const fs::path tarball = pack(stage("kobrethun-1.3.4"));
  const auto result = extract_bundle_step(tarball, extraction_, work_);
  ASSERT_FALSE(result.has_value());
  const fs::path root = extraction_ / "kobrethun-1.3.5";
  EXPECT_EQ(engine_error_message(result.error()),
            "bundle extraction failed: the bundle tarball could not be extracted (tar exit 0); "
            "missing: " +
                (root / "install/wsl/provision-wsl.sh").string() + ", " +
                (root / "bin/kobrethun-proxy").string() + ", " +
                (root / "bin/kobrethun-policy").string() + ", " +
                (root / "bin/kobrethun-launcher").string() + ", " +
                (root / "bin/kobrethun-workspace-manager").string());
}

TEST_F(BundleExtract, RequiredFileAsDirectoryInTheTarballIsMissing) {
  const fs::path staging = stage("kobrethun-1.3.5");
  const fs::path script = staging / "kobrethun-1.3.5/install/wsl/provision-wsl.sh";
  fs::remove(script);
  // A non-empty directory takes the script's place in the tarball.
  fs::create_directories(script / "inner");
  const auto result = extract_bundle_step(pack(staging), extraction_, work_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result),
            extract_text("the bundle tarball could not be extracted (tar exit 0); missing: " +
                         (extraction_ / "kobrethun-1.3.5/install/wsl/provision-wsl.sh").string()));
}

// Members that point out of the destination are the bundle's own (signed) content, but tar must
// keep every write inside the extraction directory; it refuses them and exits 2, and since every
// required file is there the step passes with the warning line.
TEST_F(BundleExtract, MembersAimingOutsideStayInsideAndPassWithTheWarning) {
  const fs::path staging = stage("kobrethun-1.3.5");
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_file(base_ / "escape", "x");
  // A directory link inside the bundle points at outside, so a member written through it would
  // land outside the extraction folder.
  fs::create_directory_symlink(outside, staging / "kobrethun-1.3.5/link");
  write_file(outside / "pwned", "x");
  // -P keeps the "../" names as written; the link is followed by a member below it.
  run_shell("cd '" + staging.string() + "' && tar -czPf '" +
            (work_ / "kobrethun-1.3.5.tar.gz").string() +
            "' kobrethun-1.3.5 ../escape kobrethun-1.3.5/../../escape kobrethun-1.3.5/link/pwned");
  // The originals are deleted after packing, so any file found at these paths later must have come
  // from the extraction.
  fs::remove(outside / "pwned");
  fs::remove(base_ / "escape");

  testing::internal::CaptureStderr();
  const auto result = extract_bundle_step(work_ / "kobrethun-1.3.5.tar.gz", extraction_, work_);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  // tar refuses those members and exits 2. All required files exist, so the step succeeds and
  // writes the warning to stderr with a newline added.
  ASSERT_TRUE(result.has_value()) << engine_error_message(result.error());
  EXPECT_EQ(stderr_text,
            "[kobrethun-setup] warning: tar exited 2 but every required bundle file was extracted "
            "(uncreatable entries such as symlinks); continuing\n");
  EXPECT_FALSE(fs::exists(outside / "pwned"));
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  // base_/bundle is where "../escape" relative to extraction_ would resolve.
  EXPECT_FALSE(fs::exists(base_ / "bundle" / "escape"));
}

// Only what tar put below folders of ours is run or read: a link that tar made to a file inside
// the bundle serves; a folder link that leads out of it, a file link that resolves outside it,
// a folder others may write to or another user's file or folder does not.
TEST_F(BundleExtract, RequiredFilesCountOnlyBelowRealFoldersOfOurs) {
  const fs::path staging = stage("kobrethun-1.3.5");
  const fs::path top = staging / "kobrethun-1.3.5";
  const fs::path outside = base_ / "outside";
  // install is moved out and replaced by an absolute directory link, so the script is reached only
  // through a folder link.
  fs::rename(top / "install", outside);
  fs::create_directory_symlink(outside, top / "install");
  fs::rename(top / "bin/kobrethun-proxy", top / "bin/proxy-build");
  // A relative link to a sibling inside bin: the one link that counts as present.
  fs::create_symlink("proxy-build", top / "bin/kobrethun-proxy");
  write_file(base_ / "outside-file", "ELF");
  fs::remove(top / "bin/kobrethun-policy");
  // An absolute link to a file outside the bundle.
  fs::create_symlink(base_ / "outside-file", top / "bin/kobrethun-policy");
  fs::remove(top / "bin/kobrethun-launcher");
  // Starting from bin, "../../../.." climbs through kobrethun-1.3.5, 1.3.5 and bundle to base_, so
  // the link resolves to base_/outside-file.
  fs::create_symlink("../../../../outside-file", top / "bin/kobrethun-launcher");

  const auto result = extract_bundle_step(pack(staging), extraction_, work_);
  const fs::path root = extraction_ / "kobrethun-1.3.5";
  const fs::path script = root / "install/wsl/provision-wsl.sh";
  // Three entries are missing: the script, policy and launcher. proxy, reached through the sibling
  // link, and workspace-manager pass.
  EXPECT_EQ(error_text(result),
            extract_text("the bundle tarball could not be extracted (tar exit 0); missing: " +
                         script.string() + ", " + (root / "bin/kobrethun-policy").string() +
                         ", " + (root / "bin/kobrethun-launcher").string()));

  // This removes the folder link itself, not its target, so install becomes a real folder again.
  fs::remove(root / "install");
  write_file(script, "#!/bin/bash\n");
  // A world-writable bin folder makes all four binaries count as missing, even though they are
  // regular files.
  ASSERT_EQ(::chmod((root / "bin").c_str(), 0777), 0);
  EXPECT_THAT(missing_bundle_files(extraction_, work_),
              ElementsAre(root / "bin/kobrethun-proxy", root / "bin/kobrethun-policy",
                          root / "bin/kobrethun-launcher",
                          root / "bin/kobrethun-workspace-manager"));

  // Changing ownership needs root. Without it, the remaining checks are skipped.
  if (::geteuid() != 0)
    return;  // handing a file or folder to another user needs root
  // A parent folder owned by another uid makes the script count as missing. Next, ownership is
  // restored and the file itself is given away, which also counts.
  ASSERT_EQ(::chown((root / "install/wsl").c_str(), 65534, 65534), 0);
  EXPECT_THAT(missing_bundle_files(extraction_, work_), Contains(script));
  ASSERT_EQ(::chown((root / "install/wsl").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
  EXPECT_THAT(missing_bundle_files(extraction_, work_), Contains(script));
}

TEST_F(BundleExtract, ReportsStatusAndDecodedErrorOutputOfAnyLength) {
  // More error output than a pipe holds, with a byte that is not UTF-8, then exit 3.
  const std::string program =
      stand_in("head -c 200000 /dev/zero | tr '\\0' e >&2; printf '\\377!' >&2; exit 3");
  // This calls extract_bundle directly, with no judging. The script writes about 200000 bytes,
  // which must be read while the child runs. The invalid byte becomes U+FFFD.
  const TarOutcome outcome = extract_bundle(tar_args("a.tar.gz", "dest"), {program, TAR_BUDGET});
  ASSERT_TRUE(std::holds_alternative<TarOutcome::Exited>(outcome.value));
  const auto& exited = std::get<TarOutcome::Exited>(outcome.value);
  EXPECT_EQ(exited.code, 3);
  EXPECT_EQ(exited.stderr_text, std::string(200000, 'e') + "\uFFFD!");
}

TEST_F(BundleExtract, ArgumentsReachTarOneByOne) {
  const fs::path seen = base_ / "args";
  const std::string program =
      stand_in("for a in \"$@\"; do echo \"[$a]\"; done > '" + seen.string() + "'");
  const auto outcome =
      extract_bundle(tar_args("/w/with space.tar.gz", "/d;x"), {program, TAR_BUDGET});
  EXPECT_EQ(outcome, (TarOutcome{TarOutcome::Exited{0, ""}}));
  std::ifstream in(seen);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Argument order: -xzf, the archive, -C, then the destination.
  EXPECT_EQ(text, "[-xzf]\n[/w/with space.tar.gz]\n[-C]\n[/d;x]\n");
}

TEST_F(BundleExtract, TarThatNeverEndsIsKilledAtTheBudget) {
  // exec makes sleep the process the step starts, so killing it ends the sleep itself.
  const std::string program = stand_in("exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms budget replaces TAR_BUDGET.
  const auto result = extract_bundle_step(work_ / "none.tar.gz", extraction_, work_,
                                          {program, std::chrono::milliseconds(300)});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), extract_text(TIMED_OUT_TEXT));
  // Well short of the child's own 60 s: it was terminated, not waited out.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(BundleExtract, MissingTarProgramTimesOutAtOnce) {
  // A program that cannot be found gives the timeout text right away instead of waiting out
  // TAR_BUDGET.
  const auto result = extract_bundle_step(work_ / "none.tar.gz", extraction_, work_,
                                          {"kobrethun-no-such-tar", TAR_BUDGET});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), extract_text(TIMED_OUT_TEXT));
}

TEST_F(BundleExtract, UncreatableExtractionDirectoryFailsBeforeTar) {
  write_file(base_ / "blocker", "a file where a directory must go");
  // blocker is a file, so base_/blocker/1.3.5 cannot be created. The error names the folder, not
  // the tarball, which does not even exist.
  const auto result =
      extract_bundle_step(work_ / "none.tar.gz", base_ / "blocker" / "1.3.5", work_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), extract_text("the bundle extraction directory cannot be created"));
}

}  // namespace
}  // namespace kobrethun
