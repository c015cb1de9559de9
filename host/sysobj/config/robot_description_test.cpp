// The robot description's grammar, the IDs and LED places it gives, its limits and errors.
#include "host/sysobj/config/robot_description.h"
#include "testkit/test_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace zemra::config {
namespace {

TEST(RobotDescription, GivesIdsInFileOrderAndNumbersTheLeds) {
  const auto result = ParseRobotDescription(
      "# a small robot\n"
      "PRM:/a-LED:l1\n"
      "PRM:/j1 joint  # a joint between the LEDs\n"
      "\n"
      "PRM:/b-LED:l2 led\n"
      "PRM:/s1\tsensor\r\n",
      "robot.txt");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  const auto& p = result.value().primitives();
  ASSERT_EQ(p.size(), 4u);
  const struct {
    const char* locator;
    PrimitiveKind kind;
    int32_t id;
    int ledIndex;
  } expected[] = {
      {"PRM:/a-LED:l1", PrimitiveKind::Led, 1, 0},
      {"PRM:/j1", PrimitiveKind::Joint, 2, -1},
      {"PRM:/b-LED:l2", PrimitiveKind::Led, 3, 1},
      {"PRM:/s1", PrimitiveKind::Sensor, 4, -1},
  };
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].locator, expected[i].locator);
    EXPECT_EQ(p[i].kind, expected[i].kind) << i;
    EXPECT_EQ(p[i].id, expected[i].id) << i;
    EXPECT_EQ(p[i].ledIndex, expected[i].ledIndex) << i;
  }
  EXPECT_EQ(result.value().LedLocators(),
            (std::vector<std::string>{"PRM:/a-LED:l1", "PRM:/b-LED:l2"}));
}

TEST(RobotDescription, FindsByLocatorAndByIdOnlyWhatItHolds) {
  const RobotDescription robot = DefaultRobotDescription();
  const Primitive* third = robot.FindByLocator("PRM:/r1/c1/c2/c3/l3-LED2:l3");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(robot.FindById(third->id), third);
  EXPECT_EQ(robot.FindByLocator("PRM:/r1/c1/c2/c3/l7-LED2:l7"), nullptr);
  EXPECT_EQ(robot.FindByLocator("PRM:/r1/c1/c2/c3/l3-LED2:l"), nullptr);
  for (int32_t id : {-1, 0, 7}) EXPECT_EQ(robot.FindById(id), nullptr) << id;
}

TEST(RobotDescription, DefaultIsTheSixHeadLedsInOrder) {
  const RobotDescription robot = DefaultRobotDescription();
  ASSERT_EQ(robot.primitives().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const Primitive& p = robot.primitives()[static_cast<size_t>(i)];
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(p.locator, "PRM:/r1/c1/c2/c3/l" + n + "-LED2:l" + n);
    EXPECT_EQ(p.kind, PrimitiveKind::Led);
    EXPECT_EQ(p.ledIndex, i);
    EXPECT_NE(p.id, -1);
    EXPECT_NE(p.id, 0);
  }
}

TEST(RobotDescription, LocatorOf127CharactersFitsAnd128DoNot) {
  const std::string fits = "PRM:" + std::string(123, 'x');
  ASSERT_EQ(fits.size(), 127u);
  EXPECT_TRUE(ParseRobotDescription(fits + "\n", "r").ok());
  const auto bad = ParseRobotDescription(fits + "x\n", "r");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().line, 1);
  EXPECT_NE(bad.error().message.find("128 characters"), std::string::npos);
}

TEST(RobotDescription, BadDescriptionIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* what;
    const char* text;
    int line;
    const char* messagePart;
  };
  const Case cases[] = {
      {"unknown kind", "PRM:/a\nPRM:/b motor\n", 2, "unknown kind \"motor\""},
      {"three words", "PRM:/a led extra\n", 1, "found 3 words"},
      {"same locator twice", "PRM:/a\nPRM:/b\nPRM:/a joint\n", 3, "already given on line 1"},
      {"control byte", "PRM:/\x7f\n", 1, "column 6"},
      {"nothing described", "# only a comment\n\n", 0, "no primitive"},
  };
  for (const Case& c : cases) {
    const auto result = ParseRobotDescription(c.text, "robot.txt");
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().file, "robot.txt") << c.what;
    EXPECT_EQ(result.error().line, c.line) << c.what;
    EXPECT_NE(result.error().message.find(c.messagePart), std::string::npos)
        << c.what << ": " << result.error().message;
  }
}

TEST(RobotDescription, HoldsAtMostTheCapOfPrimitives) {
  std::string text;
  for (size_t i = 0; i < kMaxPrimitives; ++i) text += "PRM:/p" + std::to_string(i) + "\n";
  const auto full = ParseRobotDescription(text, "robot.txt");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full.value().primitives().size(), kMaxPrimitives);
  const auto over = ParseRobotDescription(text + "# one more\nPRM:/extra\n", "robot.txt");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "robot.txt:" + std::to_string(kMaxPrimitives + 2) +
                                     ": more than " + std::to_string(kMaxPrimitives) +
                                     " primitives");
}

TEST(RobotDescription, LoadsFromDiskAndReportsAMissingFile) {
  const testkit::TestFolder folder("robot-description");
  const std::string path = folder.Path("robot.txt");
  {
    std::ofstream out(path);
    out << "PRM:/only\n";
  }
  const auto loaded = LoadRobotDescription(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded.value().LedLocators(), std::vector<std::string>{"PRM:/only"});
  std::remove(path.c_str());
  const auto missing = LoadRobotDescription(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().line, 0);
  EXPECT_NE(missing.error().Text().find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace zemra::config
