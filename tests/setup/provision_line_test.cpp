/*
 * Table-driven checks of parse_provision_line. Each row pairs one output line with the
 * ProvisionLine it must yield (a Step with title, counters and status, Done, or Failed with a
 * reason), or nullopt when the line must not be recognised. The rows pin down the exact behaviour:
 * a leading '+' is allowed on the counters, while '-', values past 4294967295 and a missing '/'
 * are refused. A status suffix needs a plain space before it, and trailing dots are dropped. Line
 * ends are handled per kind, and prefixes must match case exactly. A second test shows that bytes
 * which are not UTF-8 pass through unchanged.
 */
#include "runtime_installer/setup/provision_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kobrethun {
namespace {

using S = ProvisionStatus;
using Step = ProvisionLine::Step;

// One input line and its expected result. A nullopt expectation means the parser must reject the
// line outright.
struct Row {
  std::string line;
  std::optional<ProvisionLine> expected;
};

TEST(ParseProvisionLine, ReadsEveryKindOfLine) {
  const std::vector<Row> rows = {
      {"PROVISION 3/7 Installing runtime programs OK",
       Step{"Installing runtime programs", 3, 7, S::Ok}},
      {"PROVISION 3/7 Installing runtime programs... OK",
       Step{"Installing runtime programs...", 3, 7, S::Ok}},
      {"PROVISION 2/7 Pulling images...", Step{"Pulling images", 2, 7, S::Running}},
      {"PROVISION 2/7 Pulling images", std::nullopt},
      {"PROVISION 2/7 Pulling", Step{"Pulling", 2, 7, S::Running}},
      {"PROVISION 1/7 OK", Step{"OK", 1, 7, S::Running}},
      {"PROVISION 4/7 Network FAILED: timeout", Step{"Network", 4, 7, S::Failed}},
      {"PROVISION 5/7 Cache SKIPPED (present)", Step{"Cache", 5, 7, S::Skipped}},
      {"PROVISION +1/+7 Start", Step{"Start", 1, 7, S::Running}},
      {"PROVISION -1/7 Start", std::nullopt},
      {"PROVISION 1/4294967296 Start", std::nullopt},
      {"PROVISION 1-7 Start", std::nullopt},
      {"PROVISION 1/7", std::nullopt},
      {"PROVISION 1/7 ", std::nullopt},
      {"PROVISION-DONE\r", ProvisionLine::Done{}},
      {"PROVISION-DONE\r\n", ProvisionLine::Done{}},
      {"PROVISION-DONE ", std::nullopt},
      {"provision-done", std::nullopt},
      {"PROVISION-FAILED", std::nullopt},
      {"PROVISION-FAILED   ", std::nullopt},
      {"PROVISION-FAILED disk full", ProvisionLine::Failed{"disk full"}},
      {"PROVISION-FAILED: disk full", ProvisionLine::Failed{": disk full"}},
      {"PROVISION-FAILED \t disk full  \r\n", ProvisionLine::Failed{"disk full  "}},
      // Numbers at the limits, and orders that are accepted as written.
      {"PROVISION 4294967295/0 Edge", Step{"Edge", 4294967295u, 0, S::Running}},
      {"PROVISION 9/3 Late...", Step{"Late", 9, 3, S::Running}},
      {"PROVISION 1/+ Start", std::nullopt},
      {"PROVISION 1/7x Start", std::nullopt},
      // Trailing dots go repeatedly; white space inside the title is trimmed at its ends.
      {"PROVISION 2/7   Pulling images......  ", Step{"Pulling images", 2, 7, S::Running}},
      {"PROVISION 2/7 ...", Step{"", 2, 7, S::Running}},
      // The first matching suffix wins; only U+0020 separates a suffix or words.
      {"PROVISION 6/7 Cache SKIPPED then OK", Step{"Cache SKIPPED then", 6, 7, S::Ok}},
      {"PROVISION 6/7 Net FAILED: x SKIPPED", Step{"Net FAILED: x", 6, 7, S::Skipped}},
      {"PROVISION 7/7 Caf\u00e9\u00a0OK", Step{"Caf\u00e9\u00a0OK", 7, 7, S::Running}},
      {"PROVISION 7/7 Caf\u00e9\u3000", Step{"Caf\u00e9", 7, 7, S::Running}},
      {"PROVISION\t1/7 Start", std::nullopt},
      {"  PROVISION 1/7 Start", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"some command output", std::nullopt},
  };
  // Rows are checked independently, so one wrong row does not hide the others. The streamed text
  // names the failing input, including control bytes.
  for (const Row& row : rows) {
    EXPECT_EQ(parse_provision_line(row.line), row.expected) << "line: " << row.line;
  }
}

// Invalid UTF-8 is neither rejected nor repaired. The raw bytes land in the title or reason as
// given, and only the line of NULs is unrecognised.
TEST(ParseProvisionLine, MalformedBytesNeverBreakIt) {
  const std::string junk[] = {"PROVISION 1/2 \xff\xfe", "PROVISION 1/2 a\xe2\x80",
                              "PROVISION-FAILED \xc0", std::string("\0\0\0", 3)};
  EXPECT_EQ(parse_provision_line(junk[0]), (Step{"\xff\xfe", 1, 2, S::Running}));
  EXPECT_EQ(parse_provision_line(junk[1]), (Step{"a\xe2\x80", 1, 2, S::Running}));
  EXPECT_EQ(parse_provision_line(junk[2]), ProvisionLine::Failed{"\xc0"});
  // The length-taking string constructor keeps all three NUL bytes. A plain literal would end at
  // the first one and give an empty line.
  EXPECT_EQ(parse_provision_line(junk[3]), std::nullopt);
}

}  // namespace
}  // namespace kobrethun
