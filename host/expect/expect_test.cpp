// Expectations from their file to their verdicts and the JUnit report, over lines the plain view
// really writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/expect/expectation_check.h"
#include "host/expect/expectation_file.h"
#include "host/expect/junit_report.h"
#include "host/expect/plain_line_tap.h"
#include "host/expect/timed_line.h"
#include "testkit/test_folder.h"

namespace zemra::expect {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(TimedLineTest, ReadsTheTimeAndTheTextOrNothing) {
  struct Case {
    const char* line;
    bool parsed;
    uint64_t timeNs;
    const char* text;
  };
  // Space before the time and before the text is dropped, as is a trailing carriage return, but
  // the two spaces inside "hello  world" stay. A time needs its unit and plain digits: no sign, no
  // exponent. A time followed by nothing but spaces is refused too.
  const Case cases[] = {
      {"   1.024s  LEDs ○●○○●●", true, 1024 * kMs, "LEDs ○●○○●●"},
      {"1.024s LEDs ○●○○●●\r", true, 1024 * kMs, "LEDs ○●○○●●"},
      {"250ms [lampPulser] hello  world", true, 250 * kMs, "[lampPulser] hello  world"},
      {"  60.000s  -- end of run", true, 60'000 * kMs, "-- end of run"},
      {"1.024 LEDs", false, 0, ""},
      {"1.024s", false, 0, ""},
      {"1.024s   ", false, 0, ""},
      {"-1s LEDs", false, 0, ""},
      {"1e3s LEDs", false, 0, ""},
      {"s LEDs", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<TimedLine> line = ParseTimedLine(c.line);
    ASSERT_EQ(line.has_value(), c.parsed) << c.line;
    // A refused line has no time or text to compare.
    if (!line) continue;
    EXPECT_EQ(line->timeNs, c.timeNs) << c.line;
    EXPECT_EQ(line->text, c.text) << c.line;
  }
}

TEST(ExpectationFileTest, TakesTimedLinesAndSaysWhereOneIsNot) {
  Result<std::vector<Expectation>> read =
      ParseExpectations("# the first frames\n0.000s LEDs ●○●○○●\n\n0.512s  LEDs ●●○●○○\n", "e.txt");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read.value()[1].line.timeNs, 512 * kMs);
  EXPECT_EQ(read.value()[1].line.text, "LEDs ●●○●○○");
  EXPECT_EQ(read.value()[1].lineNumber, 4);

  Result<std::vector<Expectation>> bad = ParseExpectations("0.000s LEDs ●\nLEDs ●\n", "e.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "e.txt:2: not TIME TEXT (e.g. 1.024s LEDs ○●○○●●)");
  // A file that cannot be opened is an error, not an empty list that would pass with nothing
  // checked.
  EXPECT_FALSE(ReadExpectations("/nonexistent/e.txt").ok());
}

TEST(PlainLineTapTest, HandsOutThePlainViewsLines) {
  std::vector<TimedLine> lines;
  PlainLineTap tap({"a", "b"}, [&](const TimedLine& line) { lines.push_back(line); });
  tap.OnEvent({0, view::RunStatus{view::RunStatus::Kind::Started, ""}});
  tap.OnEvent({512 * kMs, view::LedChange{0, "a", 1}});
  tap.OnEvent({512 * kMs, view::LedChange{1, "b", 1}});  // the same moment: one line
  tap.OnEvent({600 * kMs, view::ConsoleLine{"lampPulser", "hello"}});
  tap.Finish(1000 * kMs);
  // Five calls give four lines: the two changes at 512 ms share one that shows both LEDs lit, and
  // Finish adds the last.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "-- started");
  EXPECT_EQ(lines[1].timeNs, 512 * kMs);
  EXPECT_EQ(lines[1].text, "LEDs ●●");
  EXPECT_EQ(lines[2].text, "[lampPulser] hello");
  EXPECT_EQ(lines[3].text, "-- end of run");
}

TEST(ExpectationCheckTest, MetExactlyInVirtualTimeAndWithinTheToleranceInRealTime) {
  // The second line lies 0.3 ms past its millisecond and the third 15 ms past 1024 ms; the cases
  // below turn on these two offsets.
  const std::vector<TimedLine> seen = {{0, "LEDs ●○"},
                                       {512 * kMs + 300'000, "LEDs ○●"},
                                       {1024 * kMs + 15 * kMs, "LEDs ●●"},
                                       {1100 * kMs, "[lampPulser] hi"}};
  struct Case {
    const char* name;
    uint64_t toleranceNs;
    TimedLine expected;
    bool met;
    const char* unmet;
  };
  // With tolerance 0 whole milliseconds are compared, so 512.3 ms meets 512 ms and 1039 ms misses
  // 1024 ms. Otherwise the distance in nanoseconds counts: 15 ms passes under 20 ms and fails
  // under 10 ms. For "another frame" the nearest LEDs line is quoted, 12.3 ms away, though its
  // text differs from the expected one; no line begins with "power", so the last case has nothing
  // to quote.
  const Case cases[] = {
      {"exact", 0, {0, "LEDs ●○"}, true, ""},
      {"the same millisecond", 0, {512 * kMs, "LEDs ○●"}, true, ""},
      {"a later millisecond in virtual time",
       0,
       {1024 * kMs, "LEDs ●●"},
       false,
       "zemra: expected at 1.024s: LEDs ●●; seen: LEDs ●● at 1.039s"},
      {"within the tolerance", 20 * kMs, {1024 * kMs, "LEDs ●●"}, true, ""},
      {"past the tolerance",
       10 * kMs,
       {1024 * kMs, "LEDs ●●"},
       false,
       "zemra: expected at 1.024s: LEDs ●●; seen: LEDs ●● at 1.039s"},
      {"another frame",
       0,
       {500 * kMs, "LEDs ●●"},
       false,
       "zemra: expected at 0.500s: LEDs ●●; seen: LEDs ○● at 0.512s"},
      {"a console line", 0, {1100 * kMs, "[lampPulser] hi"}, true, ""},
      {"nothing of the kind",
       0,
       {2000 * kMs, "power on"},
       false,
       "zemra: expected at 2.000s: power on; seen: no such line"},
  };
  for (const Case& c : cases) {
    // Each case gets its own check, because a verdict once met stays met.
    ExpectationCheck check({{c.expected, 1}}, c.toleranceNs);
    for (const TimedLine& line : seen) check.OnLine(line);
    const std::vector<Verdict> verdicts = check.Verdicts();
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].met, c.met) << c.name;
    if (!c.met) {
      EXPECT_EQ(UnmetLine(verdicts[0]), c.unmet) << c.name;
    }
  }
}

// std::system returns a wait status, not an exit code. A shell ended by a signal gives -1, which
// cannot pass for the 0 the test expects.
int Shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(JUnitReportTest, IsWellFormedWithOneCaseAnExpectationAndItsFailures) {
  const testkit::TestFolder folder("junit-report");
  const std::string path = folder.Path("report.xml");
  // The second text holds the five characters that XML reserves, so the report is well formed only
  // if they are escaped.
  ExpectationCheck check({{{0, "LEDs ●○"}, 1}, {{512 * kMs, "[a] <&\"'>"}, 2}}, 0);
  check.OnLine({0, "LEDs ●○"});
  ASSERT_TRUE(WriteJUnitReport(path, "zemra run", check.Verdicts(), 4096 * kMs).ok());
  // Here xmllint only parses, and exits with non-zero on malformed XML; the test therefore needs
  // it on the PATH.
  EXPECT_EQ(Shell("xmllint --noout '" + path + "'"), 0);
  const std::string count = folder.Path("count.txt");
  // The first redirect starts the file afresh and the others append, while && lets any failing
  // query fail the whole command. XPath's string() resolves the entities, so the message comes
  // back with its plain characters.
  EXPECT_EQ(
      Shell("xmllint --xpath 'count(//testcase)' '" + path + "' >'" + count +
            "' && xmllint --xpath 'count(//testcase/failure)' '" + path + "' >>'" + count +
            "' && xmllint --xpath 'string(//failure/@message)' '" + path + "' >>'" + count + "'"),
      0);
  EXPECT_EQ(testkit::ReadWholeFile(count),
            "2\n1\nzemra: expected at 0.512s: [a] <&\"'>; seen: no such line\n");
  EXPECT_FALSE(WriteJUnitReport("/nonexistent/report.xml", "zemra run", {}, 0).ok());
}

}  // namespace
}  // namespace zemra::expect
