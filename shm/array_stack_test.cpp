/*
 * Checks the stack's order of values and its three error paths: pop on empty, push on full and a
 * negative capacity. Each error test captures standard output and compares the two lines written,
 * then checks that the stack's count is still right.
 */
#include "shm/array_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/stdout_capture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(ArrayStackTest, PopsInReverseOrderOfPushes) {
  ArrayStack<int> stack(3);
  for (int v : {7, 8, 9}) stack.Push(v);
  EXPECT_EQ(stack.Count(), 3u);
  EXPECT_EQ(stack.Pop(), 9);
  EXPECT_EQ(stack.Pop(), 8);
  stack.Push(5);
  EXPECT_EQ(stack.Pop(), 5);
  EXPECT_EQ(stack.Pop(), 7);
  EXPECT_EQ(stack.Count(), 0u);
}

TEST(ArrayStackTest, PopOnEmptyWritesTwoLinesAndReturnsNull) {
  int cell = 0;
  ArrayStack<int*> stack(1);
  stack.Push(&cell);
  // Empties the stack before the capture starts, so the captured lines come from the second Pop
  // alone.
  stack.Pop();
  testkit::StdoutCapture out;
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(out.Lines(), (Lines{"Error ! ArrayStack<T>::Pop()", "\tNo data to pop out"}));
  EXPECT_EQ(stack.Count(), 0u);
}

TEST(ArrayStackTest, PushOnFullWritesTwoLinesAndKeepsTheStack) {
  int a = 0, b = 0, c = 0;
  ArrayStack<int*> stack(2);
  stack.Push(&a);
  stack.Push(&b);
  testkit::StdoutCapture out;
  stack.Push(&c);
  EXPECT_EQ(out.Lines(), (Lines{"Error ! ArrayStack<T>::Push()", "\tCannot push any more data"}));
  EXPECT_EQ(stack.Count(), 2u);
  EXPECT_EQ(stack.Pop(), &b);
  EXPECT_EQ(stack.Pop(), &a);
}

TEST(ArrayStackTest, NegativeCapacityWritesTwoLinesAndHoldsNothing) {
  testkit::StdoutCapture out;
  ArrayStack<int> stack(-1);
  EXPECT_EQ(out.Lines(),
            (Lines{"Error ! ArrayStack::ArrayStack( int n )", "\tCannot allocate memory"}));
  EXPECT_EQ(stack.Capacity(), 0u);
  // Drops the constructor's two lines, so the two counted below are Push's own. With capacity 0,
  // Push reports before it could index the null array.
  out.Clear();
  stack.Push(1);
  EXPECT_EQ(out.Lines().size(), 2u);
  EXPECT_EQ(stack.Count(), 0u);
}

}  // namespace
