// The connection file's grammar, its limits and its errors, and the default connection.
#include "host/sysobj/config/connection_file.h"
#include "testkit/test_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zemra::config {
namespace {

TEST(ConnectionFile, ReadsPairsSkippingCommentsAndBlankLines) {
  const std::string text =
      "# joins the blinker to the robot\n"
      "\n"
      "A.S  B.O\n"
      "   \t\n"
      "\tC.S\tD.O   # trailing comment\r\n"
      "A.S D.O";  // last line without a line end
  const Result<std::vector<Connection>> result = ParseConnections(text, "c.txt");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  const std::vector<Connection>& got = result.value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subject, "A.S");
  EXPECT_EQ(got[0].observer, "B.O");
  EXPECT_EQ(got[0].line, 3);
  EXPECT_EQ(got[1].subject, "C.S");
  EXPECT_EQ(got[1].observer, "D.O");
  EXPECT_EQ(got[1].line, 5);
  EXPECT_EQ(got[2].subject, "A.S");
  EXPECT_EQ(got[2].observer, "D.O");
  EXPECT_EQ(got[2].line, 6);
}

TEST(ConnectionFile, EmptyOrCommentOnlyTextGivesNoConnection) {
  for (const char* text : {"", "\n\n", "# nothing\n  # still nothing"}) {
    const auto result = ParseConnections(text, "c.txt");
    ASSERT_TRUE(result.ok()) << text;
    EXPECT_TRUE(result.value().empty()) << text;
  }
}

TEST(ConnectionFile, NameOf127CharactersFitsAnd128DoNot) {
  const std::string fits(127, 'n');
  const std::string tooLong(128, 'n');
  EXPECT_TRUE(ParseConnections("S " + fits + "\n", "c").ok());
  EXPECT_TRUE(ParseConnections(fits + " O\n", "c").ok());
  const auto bad = ParseConnections("S O\n" + tooLong + " O\n", "c");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().line, 2);
}

TEST(ConnectionFile, BadLineIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* messagePart;
  };
  const Case cases[] = {
      {"one word", "A.S B.O\nlonely\n", 2, "found 1 word"},
      {"three words", "A.S B.O C.O\n", 1, "found 3 words"},
      {"comment hides the observer", "A.S # B.O\n", 1, "found 1 word"},
      {"control byte in a name", "\nA\x01S B.O\n", 2, "column 2"},
      {"byte beyond ASCII", "A.S B\xc3\xa9O\n", 1, "observer service name"},
      {"pair given twice", "A.S B.O\n\nA.S B.O\n", 3, "already given on line 1"},
  };
  for (const Case& c : cases) {
    const auto result = ParseConnections(c.text, "conn.txt");
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().file, "conn.txt") << c.what;
    EXPECT_EQ(result.error().line, c.line) << c.what;
    EXPECT_NE(result.error().message.find(c.messagePart), std::string::npos)
        << c.what << ": " << result.error().message;
    EXPECT_EQ(result.error().Text().rfind("conn.txt:" + std::to_string(c.line) + ": ", 0), 0u)
        << result.error().Text();
  }
}

TEST(ConnectionFile, LoadsFromDiskAndReportsAMissingFile) {
  const testkit::TestFolder folder("connection-file");
  const std::string path = folder.Path("connections.txt");
  {
    std::ofstream out(path);
    out << "X.S Y.O\n";
  }
  const auto loaded = LoadConnectionFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded.value(), (std::vector<Connection>{{"X.S", "Y.O", 1}}));
  std::remove(path.c_str());

  const auto missing = LoadConnectionFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind(path + ": cannot read: ", 0), 0u)
      << missing.error().Text();

  const auto directory = LoadConnectionFile(folder.path());
  EXPECT_FALSE(directory.ok());

  // An endless source is cut off at the size limit instead of filling the memory.
  const auto endless = LoadConnectionFile("/dev/zero");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Text(), "/dev/zero: cannot read: larger than 1024 KiB");
}

TEST(ConnectionFile, DefaultJoinsTheBlinkerWithTheVirtualRobot) {
  const std::vector<Connection> defaults = DefaultConnections();
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].subject, "LampPulser.Blink.OCommandVectorData.S");
  EXPECT_EQ(defaults[0].observer, kVirtualRobotObserverService);
  // The default must read back the same when written out as a file.
  const auto parsed =
      ParseConnections(defaults[0].subject + " " + defaults[0].observer + "\n", "default");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), defaults);
}

TEST(ConnectionFile, PinsNameTheOneObjectThatMayRegisterAName) {
  const auto result = ParseConnectionFile(
      "A.S B.O\n"
      "pin A.S blinker   # only the blinker may register A.S\n"
      "pin B.O\trobot\n"
      "pin C.S\n",  // two words: a connection whose subject is named "pin"
      "c.txt");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result.value().connections,
            (std::vector<Connection>{{"A.S", "B.O", 1}, {"pin", "C.S", 4}}));
  EXPECT_EQ(result.value().pins, (std::vector<Pin>{{"A.S", "blinker", 2}, {"B.O", "robot", 3}}));
  EXPECT_EQ(result.value().pins[1].line, 3);
}

TEST(ConnectionFile, BadPinIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* messagePart;
  };
  const Case cases[] = {
      {"pin with four words", "pin A.S x y\n", 1, "found 4 words"},
      {"name pinned twice", "pin A.S x\n# again\npin A.S y\n", 3,
       "A.S is already pinned on line 1"},
      {"same pin twice", "pin A.S x\npin A.S x\n", 2, "already pinned on line 1"},
      {"name too long", "pin " + std::string(128, 'n') + " x\n", 1, "pinned service name is 128"},
      {"object name too long", "pin A.S " + std::string(128, 'o') + "\n", 1, "object name is 128"},
      {"control byte in the object", "pin A.S o\x02\n", 1, "object name holds a byte"},
  };
  for (const Case& c : cases) {
    const auto result = ParseConnectionFile(c.text, "conn.txt");
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().line, c.line) << c.what;
    EXPECT_NE(result.error().message.find(c.messagePart), std::string::npos)
        << c.what << ": " << result.error().message;
    EXPECT_EQ(result.error().Text().rfind("conn.txt:" + std::to_string(c.line) + ": ", 0), 0u)
        << result.error().Text();
    // The connections-only readers refuse the same file.
    EXPECT_FALSE(ParseConnections(c.text, "conn.txt").ok()) << c.what;
  }
}

TEST(ConnectionFile, DefaultPinsTheBlinkersAndTheRobotsNamesToTheirObjects) {
  const ConnectionFile defaults = DefaultConnectionFile();
  EXPECT_EQ(defaults.connections, DefaultConnections());
  EXPECT_EQ(defaults.pins, (std::vector<Pin>{{kBlinkerSubjectService, "lampPulser"},
                                             {kVirtualRobotObserverService, "OVirtualRobot"}}));
  // Written out as a file, the default reads back the same.
  std::string text;
  for (const Connection& c : defaults.connections) text += c.subject + " " + c.observer + "\n";
  for (const Pin& p : defaults.pins) text += "pin " + p.name + " " + p.object + "\n";
  const auto parsed = ParseConnectionFile(text, "default");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed.value().connections, defaults.connections);
  EXPECT_EQ(parsed.value().pins, defaults.pins);
}

}  // namespace
}  // namespace zemra::config
