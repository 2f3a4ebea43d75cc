/*
 * Tests the setup record. write_setup_json emits four string fields in a fixed order with
 * two-space indentation, JSON escaping and no trailing newline. It writes them to a
 * setup.kobrethun-setup-tmp file beside the target and renames that into place. read_setup_json
 * accepts any object that holds the four keys as strings, with no key repeated and a non-empty
 * distro, and treats every other file as absent. Each write failure has its own State error and
 * leaves the earlier record unchanged. provisioned_at formats a time as UTC to the second.
 */
#include "runtime_installer/setup/setup_record.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Shared by several tests as the earlier record that later writes must replace or keep.
const SetupJson RECORD{"1.3.5", "kobrethun-ubuntu", "0123abc", "2026-12-15T22:20:58Z"};

TEST(SetupRecord, WritesTheExactSixLinesAndReadsThemBack) {
  ScratchDir dir;
  // The state directory does not exist yet, so the write must create it.
  const auto path = dir.path() / "state" / "setup.json";
  // The commit holds a quote, a backslash, a newline, control byte 0x01 and a two-byte UTF-8
  // character, to exercise every escaping path.
  const SetupJson record{"1.3.5", "kobrethun-ubuntu", "quote\" back\\ nl\n ctl\x01 \xC3\xA9",
                         "2026-12-15T22:20:58Z"};
  ASSERT_TRUE(write_setup_json(path, record).has_value());

  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"bundleVersion\": \"1.3.5\",\n"
            "  \"distro\": \"kobrethun-ubuntu\",\n"
            "  \"repoCommit\": \"quote\\\" back\\\\ nl\\n ctl\\u0001 \xC3\xA9\",\n"
            "  \"provisionedAt\": \"2026-12-15T22:20:58Z\"\n"
            "}");
  EXPECT_EQ(read_setup_json(path), record);
  // After a successful write, the temporary file no longer exists.
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "setup.kobrethun-setup-tmp"));
}

TEST(SetupRecord, ReplacesAnEarlierRecord) {
  ScratchDir dir;
  const auto path = dir.path() / "setup.json";
  ASSERT_TRUE(write_setup_json(path, RECORD).has_value());
  SetupJson later = RECORD;
  later.provisioned_at = "2027-01-01T00:00:00Z";
  ASSERT_TRUE(write_setup_json(path, later).has_value());
  EXPECT_EQ(read_setup_json(path), later);
}

struct RecordCase {
  const char* what;
  std::string text;
  bool valid;
};

TEST(SetupRecord, AnyDefectReadsAsAbsent) {
  const std::string body =
      R"("bundleVersion": "1.3.5", "distro": "kobrethun-ubuntu", "repoCommit": "c", )"
      R"("provisionedAt": "t")";
  // Empty values are accepted, except for distro. Repeated keys are refused even when the key is
  // unknown.
  const std::vector<RecordCase> cases = {
      {"the written form", "{" + body + "}", true},
      {"keys in another order, extra keys of any shape",
       R"({"extra": {"a": [1, {"b": null}]}, "provisionedAt": "t", "repoCommit": "c",)"
       R"( "more": [], "distro": "kobrethun-ubuntu", "bundleVersion": "1.3.5", "n": 1.5})",
       true},
      {"empty bundleVersion",
       R"({"bundleVersion": "", "distro": "d", "repoCommit": "", "provisionedAt": ""})", true},
      {"provisionedAt missing",
       R"({"bundleVersion": "1.3.5", "distro": "kobrethun-ubuntu", "repoCommit": "c"})", false},
      {"repoCommit a number",
       R"({"bundleVersion": "1.3.5", "distro": "d", "repoCommit": 7, "provisionedAt": "t"})",
       false},
      {"distro null",
       R"({"bundleVersion": "1.3.5", "distro": null, "repoCommit": "c", "provisionedAt": "t"})",
       false},
      {"distro an object",
       R"({"bundleVersion": "1.3.5", "distro": {}, "repoCommit": "c", "provisionedAt": "t"})",
       false},
      {"distro twice", "{" + body + R"(, "distro": "kobrethun-ubuntu"})", false},
      {"an unknown key twice", R"({"extra": 1, )" + body + R"(, "extra": 1})", false},
      {"empty distro",
       R"({"bundleVersion": "1.3.5", "distro": "", "repoCommit": "c", "provisionedAt": "t"})",
       false},
      {"an array of the four values", R"(["1.3.5", "kobrethun-ubuntu", "c", "t"])", false},
  };
  ScratchDir dir;
  const auto path = dir.path() / "setup.json";
  // The same file is rewritten for each case, so each result depends only on its own text.
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(read_setup_json(path).has_value(), c.valid) << c.what;
  }
  // A missing path and a directory both read as absent, not as an error.
  EXPECT_FALSE(read_setup_json(dir.path() / "missing.json").has_value());
  EXPECT_FALSE(read_setup_json(dir.path()).has_value()) << "a directory";
}

TEST(SetupRecord, WriteFailuresKeepTheEarlierRecord) {
  using E = EngineError;
  ScratchDir dir;
  const auto path = dir.path() / "setup.json";
  const auto temp = dir.path() / "setup.kobrethun-setup-tmp";
  ASSERT_TRUE(write_setup_json(path, RECORD).has_value());

  // A field that is not UTF-8 cannot be written as JSON.
  SetupJson bad = RECORD;
  // A lone lead byte with no continuation byte is not UTF-8, so serialising fails.
  bad.repo_commit = "\xC3";
  EXPECT_EQ(write_setup_json(path, bad).error(),
            E(E::State{"the setup state cannot be serialized"}));

  // The temporary file's place is taken by a directory.
  fs::create_directory(temp);
  SetupJson later = RECORD;
  later.provisioned_at = "2030-01-01T00:00:00Z";
  EXPECT_EQ(write_setup_json(path, later).error(),
            E(E::State{"the setup state file cannot be written"}));
  // The writer leaves a directory it did not create where it is.
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_EQ(read_setup_json(path), RECORD);
  fs::remove(temp);

  // The parent is a file.
  write_file(dir.path() / "plain", "x");
  // Creating the parent fails because one component of the path is a regular file.
  EXPECT_EQ(write_setup_json(dir.path() / "plain" / "setup.json", RECORD).error(),
            E(E::State{"the setup state directory cannot be created"}));
}

TEST(SetupRecord, FailedRenameRemovesTheTemporaryFile) {
  ScratchDir dir;
  const auto path = dir.path() / "setup.json";
  // write_file creates the target path as a directory with one file inside it.
  write_file(path / "occupied", "x");  // a non-empty directory cannot be replaced by a file
  // Renaming a file over a non-empty directory fails at the final step.
  EXPECT_EQ(write_setup_json(path, RECORD).error(),
            EngineError(EngineError::State{"the setup state file cannot be finalized"}));
  // The temporary file is removed on this failure, while the directory that blocked the rename is
  // kept.
  EXPECT_FALSE(fs::exists(dir.path() / "setup.kobrethun-setup-tmp"));
  EXPECT_TRUE(fs::exists(path / "occupied"));
}

TEST(ProvisionedAt, FormatsUtcToTheSecond) {
  using namespace std::chrono;
  using Time = sys_time<microseconds>;
  // Fractions are cut, not rounded: 23:59:59.999999 stays :59, and 900 ms after :01 stays :01.
  // Year 10000 takes five digits, and times before the epoch give the epoch.
  const std::vector<std::pair<Time, std::string>> cases = {
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time{seconds{12345678901} + milliseconds{900}}, "2361-03-21T19:15:01Z"},
      {Time{seconds{1797373258}}, "2026-12-15T22:20:58Z"},
      {Time{seconds{951825600}}, "2000-02-29T12:00:00Z"},
      {Time{seconds{946684799} + microseconds{999999}}, "1999-12-31T23:59:59Z"},
      {Time{seconds{4107542400}}, "2100-03-01T00:00:00Z"},
      {Time{seconds{253402300800}}, "10000-01-01T00:00:00Z"},
      {Time{-microseconds{1}}, "1970-01-01T00:00:00Z"},
      {Time{-seconds{86400 * 400}}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(provisioned_at(time), text);
  }
  // The pattern only allows years 2000 to 2099, so it depends on the clock of the machine running
  // the test.
  EXPECT_TRUE(std::regex_match(
      provisioned_at_now(),
      std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z)")));
}

}  // namespace
}  // namespace kobrethun
