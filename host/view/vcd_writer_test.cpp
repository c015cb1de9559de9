// Reads the VCD output back as a waveform viewer would and checks the signals frame by frame.
#include "host/view/vcd_writer.h"
#include "host/base/result_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/led_pattern_test_util.h"
#include "host/view/view_test_util.h"
#include "testkit/test_folder.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;
using zemra::blinker_testing::kPattern;

// What a waveform viewer reads back from a dump: declared wires, initial values and changes.
struct Dump {
  std::string timescale;
  std::string date;
  std::string version;
  std::vector<std::string> names;  // in declaration order
  std::map<std::string, std::string> nameByCode;
  std::map<std::string, int> initial;                           // by name
  std::vector<std::tuple<uint64_t, std::string, int>> changes;  // time, name, value
  uint64_t lastTime = 0;
  std::string problem;  // empty when the dump is well formed

  // The value of a wire at time t (after every change at t).
  int ValueAt(const std::string& name, uint64_t t) const {
    // at() throws for a wire that has no initial value, so a misspelt name cannot pass as off.
    int value = initial.at(name);
    for (const auto& [time, wire, v] : changes) {
      // Changes are kept in file order, so the last match wins, even among several at the same
      // time.
      if (time <= t && wire == name) value = v;
    }
    return value;
  }
};

// Works in two phases over a flat token list: header sections up to $enddefinitions, then times
// and values. It stops at the first problem and leaves it in dump.problem, which tests check
// before they rely on the rest.
Dump Parse(const std::string& text) {
  Dump dump;
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  size_t i = 0;
  // Called with i on a section keyword; leaves i just past the matching $end. The words between
  // are joined by single spaces, so "$timescale 1 us $end" gives "1 us". If $end is missing, i
  // runs past the last token and the main loop ends.
  auto until = [&](std::string* into) {
    for (++i; i < tokens.size() && tokens[i] != "$end"; ++i) {
      if (into != nullptr) *into += (into->empty() ? "" : " ") + tokens[i];
    }
    ++i;
  };
  bool definitions = true;
  bool inDumpvars = false;
  bool seenTime = false;
  uint64_t now = 0;
  while (i < tokens.size() && dump.problem.empty()) {
    const std::string& t = tokens[i];
    if (definitions) {
      if (t == "$date")
        until(&dump.date);
      else if (t == "$version")
        until(&dump.version);
      else if (t == "$timescale")
        until(&dump.timescale);
      else if (t == "$scope" || t == "$upscope")
        until(nullptr);
      else if (t == "$var") {
        // A declaration is exactly six tokens, as in "$var wire 1 ! name $end". The length test
        // comes first so that the lookups after it stay inside the vector.
        if (i + 5 >= tokens.size() || tokens[i + 1] != "wire" || tokens[i + 2] != "1" ||
            tokens[i + 5] != "$end") {
          dump.problem = "bad $var";
          break;
        }
        // The code is taken by position, which matters because a code may look like syntax: the
        // fourth LED's code is "$". A repeated code would overwrite its entry and leave nameByCode
        // smaller than names.
        dump.nameByCode[tokens[i + 3]] = tokens[i + 4];
        dump.names.push_back(tokens[i + 4]);
        i += 6;
      } else if (t == "$enddefinitions") {
        until(nullptr);
        definitions = false;
      } else {
        dump.problem = "unexpected " + t + " in the header";
      }
      continue;
    }
    // Every body token stands alone, so i can advance here; t still refers to the token being
    // read.
    ++i;
    if (t == "$dumpvars") {
      inDumpvars = true;
    } else if (t == "$end") {
      inDumpvars = false;
    } else if (t[0] == '#') {
      const uint64_t time = std::stoull(t.substr(1));
      // Strictly increasing, so a repeated time line is a problem too. seenTime exempts the first
      // one, which lets "#0" through although now starts at 0.
      if (seenTime && time <= now) dump.problem = "time does not increase at " + t;
      now = time;
      seenTime = true;
    } else if (t[0] == '0' || t[0] == '1') {
      // The first character is the value and the rest is the code, so "1#" turns on the wire with
      // code "#" and is not mistaken for a time.
      const auto found = dump.nameByCode.find(t.substr(1));
      if (found == dump.nameByCode.end()) {
        dump.problem = "unknown code in " + t;
      } else if (inDumpvars) {
        dump.initial[found->second] = t[0] - '0';
      } else {
        if (!seenTime) dump.problem = "change before any time";
        dump.changes.emplace_back(now, found->second, t[0] - '0');
      }
    } else {
      dump.problem = "unexpected " + t;
    }
  }
  // Both sides count wires, but initial is keyed by name, so two wires sharing a name also fail
  // here.
  if (dump.problem.empty() && dump.initial.size() != dump.names.size()) {
    dump.problem = "not every wire has an initial value";
  }
  // The last "#" line read, whether or not any change followed it; 0 if there was none.
  dump.lastTime = now;
  return dump;
}

// Feeds frames of the blinker's pattern, as the virtual robot publishes them: at each frame
// time, one change for every LED whose value differs from the frame before.
void PlayPattern(ViewSink& sink, int frames, uint64_t frameMs) {
  // Starts all off like the $dumpvars block, so frame 0 sends only the LEDs that are lit in it.
  int previous[6] = {0, 0, 0, 0, 0, 0};
  for (int f = 0; f < frames; ++f) {
    for (int led = 0; led < 6; ++led) {
      // The pattern repeats after 8 frames, so frame 9 shows column 1 again.
      const int value = kPattern[led][f % 8];
      if (value != previous[led]) sink.OnEvent(Led(static_cast<uint64_t>(f) * frameMs, led, value));
      previous[led] = value;
    }
  }
}

TEST(VcdWriter, HeaderDeclaresOneWirePerLedNamedAfterItsLocator) {
  std::ostringstream out;
  VcdWriter writer(out, HeadLocators(), VcdHeader{"2026-01-02 03:04:05", "Zemra test"});
  // An end time of 0 is not later than the "#0" already written, so no second one appears, which
  // Parse would reject.
  writer.Finish(0);
  const Dump dump = Parse(out.str());
  ASSERT_EQ(dump.problem, "");
  EXPECT_EQ(dump.timescale, "1 us");
  EXPECT_EQ(dump.date, "2026-01-02 03:04:05");
  EXPECT_EQ(dump.version, "Zemra test");
  ASSERT_EQ(dump.names.size(), 6u);
  EXPECT_EQ(dump.names[0], "PRM__r1_c1_c2_c3_l1_LED2_l1");
  EXPECT_EQ(dump.names[5], "PRM__r1_c1_c2_c3_l6_LED2_l6");
  for (const std::string& name : dump.names) EXPECT_EQ(dump.initial.at(name), 0) << name;
  EXPECT_TRUE(dump.changes.empty());
}

TEST(VcdWriter, DefaultHeaderNamesTheDateAndTheVersion) {
  std::ostringstream out;
  VcdWriter writer(out, HeadLocators());
  // Parsed without a Finish call, since the constructor has already written the complete header.
  const Dump dump = Parse(out.str());
  ASSERT_EQ(dump.problem, "");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // version itself open.
  EXPECT_EQ(dump.version.rfind("Zemra ", 0), 0u) << dump.version;
  EXPECT_EQ(dump.date.size(), 19u) << dump.date;
}

// A record of virtual time has no wall date, so that two runs give the same bytes;
// SOURCE_DATE_EPOCH, when it is a number, gives the date on either clock.
TEST(VcdWriter, SourceDateEpochFixesTheDateAndVirtualTimeHasNone) {
  const char* before = std::getenv("SOURCE_DATE_EPOCH");
  // Copied because the setenv and unsetenv calls below may invalidate what getenv returned.
  // Afterwards the old pointer is only compared with null, to tell unset from empty.
  const std::string kept = before != nullptr ? before : "";
  enum Date { kFixed, kNow, kNone };
  const struct {
    const char* value;  // nullptr: unset
    bool wallClock;
    Date date;
  } cases[] = {{"86400", true, kFixed}, {"", true, kNow},      {"12x", true, kNow},
               {"-5", true, kNow},      {nullptr, true, kNow}, {"86400", false, kFixed},
               {"", false, kNone},      {"12x", false, kNone}, {nullptr, false, kNone}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("SOURCE_DATE_EPOCH", c.value, 1);
    } else {
      ::unsetenv("SOURCE_DATE_EPOCH");
    }
    std::ostringstream out;
    // Date and version are left empty so that the writer has to choose them itself.
    VcdWriter writer(out, HeadLocators(), VcdHeader{"", "", c.wallClock});
    const Dump dump = Parse(out.str());
    const std::string which = std::string(c.value != nullptr ? c.value : "(unset)") +
                              (c.wallClock ? " wall" : " virtual");
    ASSERT_EQ(dump.problem, "") << which;
    switch (c.date) {
      case kFixed:
        EXPECT_EQ(dump.date, "1970-01-02 00:00:00") << which;
        break;
      case kNow:
        EXPECT_NE(dump.date, "1970-01-02 00:00:00") << which;
        EXPECT_EQ(dump.date.size(), 19u) << which << ": " << dump.date;
        break;
      case kNone:
        // Searches the raw text, because dump.date would be empty for a present but blank section
        // as well.
        EXPECT_EQ(out.str().find("$date"), std::string::npos) << which;
        break;
    }
  }
  if (before != nullptr) {
    ::setenv("SOURCE_DATE_EPOCH", kept.c_str(), 1);
  } else {
    ::unsetenv("SOURCE_DATE_EPOCH");
  }
}

TEST(VcdWriter, WaveformReadsBackAsThePatternFrameByFrame) {
  std::ostringstream out;
  VcdWriter writer(out, HeadLocators(), VcdHeader{"d", "v"});
  constexpr int kFrames = 20;
  // 20 frames cover the 8-frame pattern two and a half times, so the wrap from its last column to
  // its first is played twice.
  PlayPattern(writer, kFrames, 512);
  // Nanoseconds: 20 * 512 * 1000000 is 10240000000, too large for a 32-bit int, so the product
  // starts from a uint64_t.
  writer.Finish(uint64_t{kFrames} * 512 * 1000000);
  const Dump dump = Parse(out.str());
  ASSERT_EQ(dump.problem, "");
  for (int f = 0; f < kFrames; ++f) {
    // A 512 ms frame is 512000 us, the unit of the dump; frame 3 starts at 1536000.
    const uint64_t frameUs = static_cast<uint64_t>(f) * 512000;
    for (int led = 0; led < 6; ++led) {
      // Sampled at the frame's start and just before the next one: the whole frame holds it.
      EXPECT_EQ(dump.ValueAt(dump.names[led], frameUs), kPattern[led][f % 8]) << f << " " << led;
      EXPECT_EQ(dump.ValueAt(dump.names[led], frameUs + 511999), kPattern[led][f % 8]);
    }
  }
  EXPECT_EQ(dump.lastTime, uint64_t{kFrames} * 512000);
}

TEST(VcdWriter, RepeatedValuesWriteNothingAndTimesNeverGoBack) {
  std::ostringstream out;
  VcdWriter writer(out, HeadLocators(), VcdHeader{"d", "v"});
  writer.OnEvent(Led(10, 0, 1));
  writer.OnEvent(Led(20, 0, 5));  // still on
  writer.OnEvent(Led(30, 1, 1));
  writer.OnEvent(Led(25, 2, 1));    // older than the last time written
  writer.OnEvent(Led(40, 6, 1));    // no such LED
  writer.OnEvent(Power(50, true));  // not a signal of the dump
  writer.Finish(35000000);          // before the last change: no end time written
  const Dump dump = Parse(out.str());
  ASSERT_EQ(dump.problem, "");
  using Change = std::tuple<uint64_t, std::string, int>;
  // LED 0 appears once, since 5 counts as on just as 1 does. LED 2's event from 25 ms is filed
  // under 30000, the time already written, after LED 1's change.
  EXPECT_EQ(dump.changes,
            (std::vector<Change>{
                {10000, dump.names[0], 1}, {30000, dump.names[1], 1}, {30000, dump.names[2], 1}}));
}

TEST(VcdWriter, NamesAreIdentifierSafeAndUnique) {
  const struct {
    const char* locator;
    const char* name;
  } cases[] = {
      {"PRM:/r1/c1/c2/c3/l1-LED2:l1", "PRM__r1_c1_c2_c3_l1_LED2_l1"},
      {"led one", "led_one"},
      {"9lives", "_9lives"},
      {"", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(VcdSafeName(c.locator), c.name) << c.locator;

  std::ostringstream out;
  VcdWriter writer(out, {"a:b", "a/b", "a_b"}, VcdHeader{"d", "v"});
  // All three locators reduce to "a_b"; the first in LED order keeps the plain name and the others
  // are numbered from 2.
  EXPECT_EQ(writer.wireNames(), (std::vector<std::string>{"a_b", "a_b_2", "a_b_3"}));
  EXPECT_EQ(Parse(out.str()).problem, "");
}

TEST(VcdWriter, ManyLedsGetDistinctCodes) {
  std::vector<std::string> names;
  // 200 LEDs go past the 94 one-character codes, so both code lengths occur.
  for (int i = 0; i < 200; ++i) names.push_back("led" + std::to_string(i));
  std::ostringstream out;
  VcdWriter writer(out, names, VcdHeader{"d", "v"});
  writer.OnEvent(Led(1, 199, 1));
  writer.Finish(2000000);
  const Dump dump = Parse(out.str());
  ASSERT_EQ(dump.problem, "");
  EXPECT_EQ(dump.nameByCode.size(), 200u);
  EXPECT_EQ(dump.ValueAt("led199", 1000), 1);
  // LEDs 105 and 199 both leave remainder 11 when divided by 94, so their codes share the first
  // character and differ only in the second. Dropping the second would mix up these two.
  EXPECT_EQ(dump.ValueAt("led105", 1000), 0);
}

TEST(VcdWriter, CreateWritesAFileAndReportsOneItCannotMake) {
  const testkit::TestFolder folder("vcd-writer");
  const std::string path = folder.Path("leds.vcd");
  {
    Result<std::unique_ptr<VcdWriter>> created = VcdWriter::Create(path, HeadLocators());
    ASSERT_TRUE(IsOk(created));
    std::unique_ptr<VcdWriter> writer = std::move(created).value();
    writer->OnEvent(Led(512, 3, 1));
    // 1024000000 ns is 1024000 us, which is later than the change at 512000 and so becomes the
    // last time in the file.
    writer->Finish(1024000000);
    EXPECT_TRUE(IsOk(writer->Written()));
  }
  // Finish has closed the file by now, so everything buffered has reached it before it is read
  // back.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const Dump dump = Parse(text.str());
  ASSERT_EQ(dump.problem, "");
  EXPECT_EQ(dump.ValueAt(dump.names[3], 512000), 1);
  EXPECT_EQ(dump.lastTime, 1024000u);

  Result<std::unique_ptr<VcdWriter>> refused =
      VcdWriter::Create("/nonexistent-dir/x.vcd", HeadLocators());
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_EQ(refused.error().message.rfind("/nonexistent-dir/x.vcd: cannot create: ", 0), 0u)
      << refused.error().message;
}

// A full disk: the record is not whole, and the writer says so rather than the run passing.
TEST(VcdWriter, AFileThatRefusesItsBytesIsNotWritten) {
  Result<std::unique_ptr<VcdWriter>> created = VcdWriter::Create("/dev/full", HeadLocators());
  // Opening /dev/full succeeds; it is writing that fails with "no space left". Create therefore
  // reports no error, and the failure can show only through Written.
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<VcdWriter> writer = std::move(created).value();
  writer->OnEvent(Led(512, 3, 1));
  // A dump this short can sit in the stream's buffer until the flush here, so Written is asked
  // only afterwards.
  writer->Finish(1024000000);
  const zemra::Status written = writer->Written();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Text(), "/dev/full: cannot write the whole record");
}

}  // namespace
}  // namespace zemra::view
