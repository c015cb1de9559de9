/*
 * Checks the `zemra run` options from the outside: duration text, whole argument lists through
 * ParseRunArguments, and the layout of the help. Refusals are compared with the full message, so
 * the wording of the errors in the option table is fixed here too, and changing one means changing
 * both. The help tests walk RunOptionTable() itself, so a new row is covered without a new test.
 */
#include "tools/zemra/run_options.h"

#include <gtest/gtest.h>

namespace zemra::tool {
namespace {

// The accepted rows cover a fraction, a bare number and zero; the refused ones cover empty text, a
// sign, a space before the unit, an unknown unit and a number too large for 64 bits of
// nanoseconds.
TEST(ParseDurationTest, AcceptsUnitsAndRefusesNonsense) {
  struct Case {
    const char* text;
    std::optional<uint64_t> ns;
  };
  const Case cases[] = {
      {"10s", 10'000'000'000ull},
      {"250ms", 250'000'000ull},
      {"2m", 120'000'000'000ull},
      {"1.5s", 1'500'000'000ull},
      {"5", 5'000'000'000ull},
      {"100us", 100'000ull},
      {"0", 0ull},
      {"", std::nullopt},
      {"ten", std::nullopt},
      {"-1s", std::nullopt},
      {"3 s", std::nullopt},
      {"5x", std::nullopt},
      {"1e30s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.ns) << c.text;
}

// Images stand before and between the options, and values come both as the next argument ("--for
// 2s") and after an equals sign ("--trace=t.json"). The images must keep their order.
TEST(ParseRunArgumentsTest, ImagesAndOptionsInAnyOrder) {
  Result<RunConfig> parsed = ParseRunArguments(
      {"a.so", "--for", "2s", "--virtual-time", "b.so", "--trace=t.json", "--log-dir", "logs"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const RunConfig& config = parsed.value();
  EXPECT_EQ(config.images, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_EQ(config.durationNs, 2'000'000'000ull);
  EXPECT_TRUE(config.virtualTime);
  EXPECT_EQ(config.traceFile, "t.json");
  EXPECT_EQ(config.logDir, "logs");
}

// Messages that start with "--for: " or the like join the option's name to the text its table row
// returned. Unknown options, missing values and values given to a flag are worded outside the
// rows. An unknown option is named without its "=3".
TEST(ParseRunArgumentsTest, BadOptionsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--for"}, "--for needs DURATION"},
      {{"--for", "soon"}, "--for: bad duration 'soon' (use e.g. 10s, 250ms, 2m)"},
      {{"--virtual-time=yes"}, "--virtual-time takes no value"},
      {{"--watchdog", "forever"}, "--watchdog: bad duration 'forever' (use e.g. 10s, 250ms, 2m)"},
      {{"--instant-limit", "0"}, "--instant-limit: bad count '0' (a whole number above 0)"},
      {{"--instant-limit", "-5"}, "--instant-limit: bad count '-5' (a whole number above 0)"},
      {{"--fault", "OVirtualRobot"}, "--fault: 'OVirtualRobot' is not OBJECT:OPERATION[:N]"},
      {{"--fault", ":Send"}, "--fault: ':Send' is not OBJECT:OPERATION[:N]"},
      {{"--fault", "A:Sned"}, "--fault: 'Sned' is not a kernel operation"},
      {{"--fault", "A:Send:0"}, "--fault: bad count '0' in 'A:Send:0'"},
      {{"--fault", "A:Send:x"}, "--fault: bad count 'x' in 'A:Send:x'"},
      {{"--frobnicate=3"}, "unknown option --frobnicate"},
      {{"a.so", "-x"}, "unknown option -x"},
      {{"--help=1"}, "--help takes no value"},
  };
  for (const Case& c : cases) {
    Result<RunConfig> parsed = ParseRunArguments(c.args);
    // Stops at a case that was wrongly accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Each --for overwrites the field, so 1s gives way to 3s, while --fault adds to a list. The
// arguments after -h are still parsed.
TEST(ParseRunArgumentsTest, ShortHelpAndRepeatedOptions) {
  Result<RunConfig> parsed =
      ParseRunArguments({"-h", "x.so", "--for", "1s", "--for=3s", "--fault", "A:Send", "y.so"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed->help);
  EXPECT_EQ(parsed->durationNs, 3'000'000'000ull);  // the last one holds
  EXPECT_EQ(parsed->faults.size(), 1u);
  EXPECT_EQ(parsed->images, (std::vector<std::string>{"x.so", "y.so"}));
}

TEST(RunUsageTest, ListsEveryOption) {
  std::string usage = RunUsage();
  for (const RunOption& option : RunOptionTable()) {
    EXPECT_NE(usage.find(option.name), std::string::npos) << option.name;
  }
}

// Measures where the first help line of an option starts and expects each further line of that
// help to start in the same column.
TEST(RunUsageTest, AHelpTextOfSeveralLinesGoesOnInTheHelpColumn) {
  const std::string usage = RunUsage();
  for (const RunOption& option : RunOptionTable()) {
    // The two spaces before the name find the option's own row and not a mention in other text,
    // such as --virtual-time in the help of --rate.
    const size_t at = usage.find("  " + option.name + " ");
    ASSERT_NE(at, std::string::npos) << option.name;
    // `at` is the start of the row, so the difference is the width before the help: 25 when the
    // left part was padded to 24.
    const size_t column = usage.find(option.help.substr(0, option.help.find('\n')), at) - at;
    size_t from = 0;
    // `from` moves to the start of each further line; a help text of one line skips the loop.
    for (size_t end = option.help.find('\n'); end != std::string::npos;
         end = option.help.find('\n', from)) {
      from = end + 1;
      // On the last line find gives npos, and the huge count that results is cut by substr to the
      // end of the text.
      const std::string next = option.help.substr(from, option.help.find('\n', from) - from);
      // The line ends on both sides make this match a whole line, so one space too many or too few
      // fails.
      EXPECT_NE(usage.find("\n" + std::string(column, ' ') + next + "\n"), std::string::npos)
          << option.name << ": " << next;
    }
  }
}

// Takes --fault in both forms, with a count and without, where nth stays 1. The empty argument
// list at the end shows that the optionals stay unset unless asked for, which is how the kernel's
// own defaults are kept.
TEST(ParseRunArgumentsTest, WatchdogInstantLimitAndFaults) {
  Result<RunConfig> parsed =
      ParseRunArguments({"--watchdog", "2s", "--instant-limit", "5000", "--fault",
                         "OVirtualRobot:Send:3", "--fault=LampPulser:AttachMemoryRegion"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->watchdogNs, 2'000'000'000ull);
  EXPECT_EQ(parsed->maxInstantMessages, 5000u);
  ASSERT_EQ(parsed->faults.size(), 2u);
  EXPECT_EQ(parsed->faults[0].object, "OVirtualRobot");
  EXPECT_EQ(parsed->faults[0].operation, "Send");
  EXPECT_EQ(parsed->faults[0].nth, 3u);
  EXPECT_EQ(parsed->faults[1].object, "LampPulser");
  EXPECT_EQ(parsed->faults[1].operation, "AttachMemoryRegion");
  EXPECT_EQ(parsed->faults[1].nth, 1u);
  Result<RunConfig> defaults = ParseRunArguments({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->watchdogNs.has_value());
  EXPECT_FALSE(defaults->maxInstantMessages.has_value());
  EXPECT_TRUE(defaults->faults.empty());
}

// Besides the plain fields, this tries both ends of the --rate range, 0.25 and 64, and values just
// outside them. The rate can be compared exactly because 0.25 has an exact binary form.
TEST(ParseRunArgumentsTest, StatsChecksExpectationsAndTheRate) {
  Result<RunConfig> parsed =
      ParseRunArguments({"--stats", "--stall", "2s", "--expect", "e.txt", "--tolerance", "5ms",
                         "--until", "LEDs ●", "--junit", "r.xml", "--rate", "0.25"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed->stats);
  EXPECT_EQ(parsed->stallNs, 2'000'000'000ull);
  EXPECT_EQ(parsed->expectFile, "e.txt");
  EXPECT_EQ(parsed->toleranceNs, 5'000'000ull);
  EXPECT_EQ(parsed->untilText, "LEDs ●");
  EXPECT_EQ(parsed->junitFile, "r.xml");
  EXPECT_EQ(parsed->rate, 0.25);
  EXPECT_TRUE(parsed->virtualTime);  // a rate paces virtual time
  EXPECT_EQ(ParseRunArguments({"--rate", "64"})->rate, 64.0);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--rate", "0.2"}, "--rate: bad rate '0.2' (a number from 0.25 to 64)"},
      {{"--rate", "65"}, "--rate: bad rate '65' (a number from 0.25 to 64)"},
      {{"--rate", "fast"}, "--rate: bad rate 'fast' (a number from 0.25 to 64)"},
      {{"--rate", "nan"}, "--rate: bad rate 'nan' (a number from 0.25 to 64)"},
      {{"--stall", "0"}, "--stall: bad duration '0' (use e.g. 5s, 500ms)"},
      {{"--tolerance", "near"}, "--tolerance: bad duration 'near' (use e.g. 20ms)"},
      {{"--until", ""}, "--until: an empty text"},
  };
  for (const Case& c : cases) {
    Result<RunConfig> bad = ParseRunArguments(c.args);
    ASSERT_FALSE(bad.ok()) << c.error;
    EXPECT_EQ(bad.error().message, c.error);
  }
}

}  // namespace
}  // namespace zemra::tool
