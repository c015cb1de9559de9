// Names quoted once and kept: the same text every time, a prefix that goes in front of any
// name, and a bound on what is kept that leaves every later name still right.
#include "host/view/json_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zemra::view {
namespace {

TEST(JsonNamesTest, AKeptNameIsQuotedAsTheFirstTime) {
  JsonNames names("Reply to ");
  const std::string first(names.Quoted("say \"\xff\""));
  EXPECT_EQ(first, "\"Reply to say \\\"\xef\xbf\xbd\\\"\"");
  names.Quoted("other");
  EXPECT_EQ(names.Quoted("say \"\xff\""), first);
  EXPECT_EQ(names.kept(), 2u);
}

TEST(JsonNamesTest, PastTheBoundNewNamesAreStillRightAndNotKept) {
  JsonNames names;
  const auto name = [](size_t i) { return "type " + std::to_string(i); };
  for (size_t i = 0; i < JsonNames::kKept + 50; ++i) {
    ASSERT_EQ(names.Quoted(name(i)), "\"" + name(i) + "\"") << i;
  }
  EXPECT_EQ(names.kept(), JsonNames::kKept);
  for (size_t i : {size_t{0}, JsonNames::kKept - 1, JsonNames::kKept, JsonNames::kKept + 49}) {
    EXPECT_EQ(names.Quoted(name(i)), "\"" + name(i) + "\"") << i;
  }
  EXPECT_EQ(names.kept(), JsonNames::kKept);
}

}  // namespace
}  // namespace zemra::view
