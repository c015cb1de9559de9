// For tests: ASSERT_TRUE(IsOk(result)) prints the error's text when the result failed.
#pragma once

#include <gtest/gtest.h>

namespace zemra {

template <typename R>
::testing::AssertionResult IsOk(const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().Text();
}

}  // namespace zemra
