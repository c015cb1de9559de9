// `zemra run`'s --stats, live checks, --expect, --until, --junit and --rate as users run them:
// the whole default system, checked through its output, exit status and report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/test_folder.h"

namespace {

// Keeps what one finished run left behind. status is the exit code, or -1 when the shell did not
// end by exiting. The two streams stay apart, so a test can compare err word for word and print it
// when the status is not the expected one.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

class InsightRunTest : public ::testing::Test {
 protected:
  // Everything goes through sh: the cd makes relative names in args, such as first.json, land in
  // the test's own folder, and args is spliced in unquoted, so a test must quote a word itself
  // where the shell would split or expand it. Standard input is empty, so a run cannot wait for a
  // terminal. Each call overwrites out.txt and err.txt, which is why both are read before it
  // returns.
  Ran Run(const std::string& args) {
    const std::string dir = folder_.path();
    const std::string command = "cd '" + dir + "' && '" ZEMRA_BINARY "' run --view plain " + args +
                                " >out.txt 2>err.txt </dev/null";
    // system() returns a wait status, not the exit code, so it must be unpacked before a test can
    // compare it with 0, 1 or 2.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testkit::ReadWholeFile(dir + "/out.txt"),
            testkit::ReadWholeFile(dir + "/err.txt")};
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_.Path(name);
    // The stream is a temporary: it is closed at the end of this statement, so the text is on disk
    // before a following Run reads it.
    std::ofstream(path) << text;
    return path;
  }
  // Keeps whole lines, leading blanks included, so a test can compare the time column too; only
  // the newline is lost.
  static std::vector<std::string> Lines(const std::string& text, const std::string& having) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(having) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Splits at runs of whitespace, so the padding of the table's columns does not matter and a
  // column can be picked by its index.
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

  // googletest builds a new fixture for each test, so runs share files only within one test.
  testkit::TestFolder folder_{"insight-run"};
};

TEST_F(InsightRunTest, AMinuteOfTheDefaultSystemHasFifteenNotifiesAndReadiesOnTheBlinker) {
  const Ran ran = Run("--virtual-time --for 60s --stats");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The colon is part of the search: it picks the table row and passes over lines that merely
  // mention lampPulser.
  const std::vector<std::string> rows = Lines(ran.out, "lampPulser:");
  ASSERT_EQ(rows.size(), 1u) << ran.out;
  const std::vector<std::string> row = Words(rows[0]);
  ASSERT_GE(row.size(), 9u) << rows[0];
  EXPECT_EQ(row[1], "->");
  EXPECT_EQ(row[2].rfind("OVirtualRobot:", 0), 0u) << rows[0];
  // A vector lasts 4.096 s, so they go out at 0 s, 4.096 s and so on up to 14 x 4.096 = 57.344 s:
  // 15 in all. The next would come at 61.440 s, after the run's end.
  EXPECT_EQ(row[3], "15") << rows[0];  // notifies
  EXPECT_EQ(row[4], "15") << rows[0];  // readies
  EXPECT_EQ(row[7], "0") << rows[0];   // dropped
  EXPECT_EQ(Lines(ran.out, "checks: 0 not joined, 0 stalled, 0 dropping").size(), 1u) << ran.out;
  EXPECT_TRUE(Lines(ran.out, "warning").empty()) << ran.out;
  EXPECT_TRUE(Lines(ran.out, " !! ").empty()) << ran.out;
}

// The sinks a run attaches leave its Sends and Calls on the direct road: every notify and ready
// of the blinker but the first of each, which open the rings, and every Call of a pair after
// its first (the blinker's primitives opened at the robot, the entries registered and cleaned
// up at the service manager). The run is the same run after run.
TEST_F(InsightRunTest, AVirtualRunWithItsSinksTakesTheDirectRoadAndIsTheSameEveryTime) {
  const Ran first = Run("--virtual-time --for 60s --stats --trace first.json --vcd first.vcd");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> road = Lines(first.out, "direct road: ");
  ASSERT_EQ(road.size(), 1u) << first.out;
  // With 15 notifies and 15 readies in this minute, leaving out the first of each gives 28, which
  // leaves 9 of the 37 for Calls. Only the start of the line is compared, so the total after it is
  // free to change.
  EXPECT_EQ(road[0].rfind("direct road: 37 of the ", 0), 0u) << road[0];
  const Ran again = Run("--virtual-time --for 60s --stats --trace again.json --vcd again.vcd");
  ASSERT_EQ(again.status, 0) << again.err;
  // The two runs name different output files, so equal text also means that standard output does
  // not repeat those names.
  EXPECT_EQ(again.out, first.out);
  const std::string trace = testkit::ReadWholeFile(folder_.Path("first.json"));
  EXPECT_NE(trace.find("MsgNotify"), std::string::npos);
  // Comparing inside EXPECT_TRUE keeps a failure to one short message, where EXPECT_EQ would print
  // both files.
  EXPECT_TRUE(testkit::ReadWholeFile(folder_.Path("again.json")) == trace) << "the traces differ";
  const std::string vcd = testkit::ReadWholeFile(folder_.Path("first.vcd"));
  // A # line in a VCD file is a point in time: 4.096 s, when the second vector begins, is 4096000
  // in microseconds.
  EXPECT_NE(vcd.find("#4096000"), std::string::npos);
  EXPECT_TRUE(testkit::ReadWholeFile(folder_.Path("again.vcd")) == vcd) << "the LED records differ";
}

TEST_F(InsightRunTest, LiveChecksWarnInTheViewWhenTheyHappenAndAreCounted) {
  // The first pair joins the blinker with the robot, as a run without --connect does by itself.
  // The second names two services that nobody registers, which gives the one "not joined" warning.
  const std::string connect = Write("c.connect",
                                    "LampPulser.Blink.OCommandVectorData.S  "
                                    "OVirtualRobot.CommandVector.O\nMissing.S  Missing.O\n");
  // The virtual robot waits 4.096 s for each vector, over a threshold of one second.
  const Ran ran = Run("--virtual-time --for 10s --stats --stall 1s --connect " + connect);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> warnings = Lines(ran.out, "[zemra] warning: ");
  // One warning is for the missing pair and three are for stalls, each 1 s after a vector begins:
  // 0 + 1 = 1.000 s, 4.096 + 1 = 5.096 s and 8.192 + 1 = 9.192 s. The next would be at 13.288 s,
  // after the 10 s of the run.
  ASSERT_EQ(warnings.size(), 4u) << ran.out;
  // Each at its moment, though no message goes then.
  EXPECT_EQ(warnings[0],
            "   1.000s  [zemra] warning: Missing.S -> Missing.O not joined after 1.000s");
  EXPECT_EQ(warnings[1],
            "   1.000s  [zemra] warning: OVirtualRobot stalled: not ready for lampPulser since "
            "0.000s, more than 1.000s");
  EXPECT_EQ(warnings[2],
            "   5.096s  [zemra] warning: OVirtualRobot stalled: not ready for lampPulser since "
            "4.096s, more than 1.000s");
  EXPECT_EQ(Lines(ran.out, "checks: 1 not joined, 3 stalled, 0 dropping").size(), 1u) << ran.out;
}

TEST_F(InsightRunTest, ExpectationsMetAndUnmetWithTheirReport) {
  const std::string good = Write("good.txt",
                                 "# the first three frames\n"
                                 "0.000s LEDs ●○●○○●\n0.512s LEDs ●●○●○○\n1.024s LEDs ○●○○●●\n"
                                 "0.000s [OPowerManager] power on\n");
  Ran ran = Run("--virtual-time --for 2s --expect " + good);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");

  // The first line is met and the other three each miss in their own way: a wrong pattern at a
  // right time, a right pattern 1 ms late, and a time after the end of the run. For the last, the
  // report shows the latest frame seen, at 1.536 s, as the next is due only at 2.048 s. The
  // complaints keep the order of the file, not of time.
  const std::string bad = Write("bad.txt",
                                "0.000s LEDs ●○●○○●\n1.536s LEDs ●●●●●●\n"
                                "0.513s LEDs ●●○●○○\n9.000s LEDs ●○●○○●\n");
  const std::string report = folder_.Path("report.xml");
  ran = Run("--virtual-time --for 2s --expect " + bad + " --junit " + report);
  // Status 1 means that the run worked but an expectation was not met; a wrong command line gives
  // 2, as below.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "zemra: expected at 1.536s: LEDs ●●●●●●; seen: LEDs ○○○●●○ at 1.536s\n"
            "zemra: expected at 0.513s: LEDs ●●○●○○; seen: LEDs ●●○●○○ at 0.512s\n"
            "zemra: expected at 9.000s: LEDs ●○●○○●; seen: LEDs ○○○●●○ at 1.536s\n");
  const std::string counted = folder_.Path("counted.txt");
  // The first xmllint only checks that the report is well-formed; the second counts its elements.
  // The test needs xmllint on the PATH.
  ASSERT_EQ(std::system(("xmllint --noout '" + report +
                         "' && xmllint --xpath "
                         "'concat(count(//testcase), \" \", count(//testcase/failure))' '" +
                         report + "' >'" + counted + "'")
                            .c_str()),
            0);
  // Four expectations make four test cases, of which three failed.
  EXPECT_EQ(testkit::ReadWholeFile(counted), "4 3\n");

  ran = Run("--virtual-time --for 2s --junit " + report);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "zemra run: --junit needs --expect\n");
}

TEST_F(InsightRunTest, UntilEndsTheRunAtTheFirstLineWithTheText) {
  // The pattern is the third frame, due at 2 x 0.512 = 1.024 s, so the run must end there and not
  // after its 60 s.
  const Ran ran = Run("--virtual-time --for 60s --until '○●○○●●'");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> leds = Lines(ran.out, "LEDs");
  ASSERT_FALSE(leds.empty());
  EXPECT_EQ(leds.back(), "   1.024s  LEDs ○●○○●●") << ran.out;
  EXPECT_EQ(Lines(ran.out, "   1.024s  -- stopping").size(), 1u) << ran.out;
}

TEST_F(InsightRunTest, APacedRunIsTheSameRunAndTakesItsTime) {
  const Ran fast = Run("--virtual-time --for 4s");
  ASSERT_EQ(fast.status, 0) << fast.err;
  // A steady clock cannot be set back or forward during the run, so the difference is real elapsed
  // time.
  const auto began = std::chrono::steady_clock::now();
  const Ran paced = Run("--rate 4 --for 4s");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(paced.status, 0) << paced.err;
  EXPECT_EQ(paced.out, fast.out);
  // Pacing only ever waits: 4 s of robot time at 4 cannot take less than one second.
  EXPECT_GE(seconds, 0.95);
  EXPECT_EQ(Run("--rate 100").status, 2);
}

}  // namespace
