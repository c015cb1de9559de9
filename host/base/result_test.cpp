/*
 * Checks that an Error's text follows which of its fields are set, and that a Result keeps the one
 * state it was built from, be it a value, a move-only value or an error.
 */
#include "host/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zemra {
namespace {

TEST(ErrorTest, TextNamesTheFileAndTheLineOnlyWhenGiven) {
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error("port in use"), "port in use"},
      {Error("robot.txt", 0, "cannot open"), "robot.txt: cannot open"},
      {Error("robot.txt", 7, "unknown kind"), "robot.txt:7: unknown kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Text(), c.text);
}

// Both returns rely on Result's implicit constructors: 8 gives the value 4, 7 the error.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error(std::to_string(n) + " is odd");
  return n / 2;
}

TEST(ResultTest, HoldsEitherTheValueOrTheError) {
  Result<int> even = Half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(even.value(), 4);

  Result<int> odd = Half(7);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "7 is odd");
}

TEST(ResultTest, HandsOverAMoveOnlyValue) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(5);
  ASSERT_TRUE(made.ok());
  // The move picks value() &&, which gives up the pointer; the lvalue overload would ask for a
  // copy that unique_ptr lacks.
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);
}

TEST(ResultTest, AStringValueIsNotTakenForAnError) {
  // Error's constructor from a string is explicit, so only the value constructor fits.
  Result<std::string> text = std::string("fine");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "fine");
  EXPECT_EQ(text->size(), 4u);
}

TEST(StatusTest, DefaultIsSuccessAndAnErrorIsKept) {
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("no room");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no room");
}

}  // namespace
}  // namespace zemra
