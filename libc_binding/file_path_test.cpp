/*
 * Tests PathCharactersAllowed from two sides: with chosen sample paths, and with a sweep of
 * one-character paths against a separately built list.
 */
#include "libc_binding/file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FilePathTest, OnlyTheAllowedCharactersPass) {
  EXPECT_TRUE(PathCharactersAllowed("/data/Log_01.txt"));
  EXPECT_TRUE(PathCharactersAllowed("$&#{}~%'()-@^`!_/."));
  EXPECT_TRUE(PathCharactersAllowed(""));
  for (const char* path : {"a b", "tab\there", "x\\y", "q?", "star*", "semi;colon", "plus+",
                           "eq=", "comma,", "colon:", "quote\"", "lt<", "pipe|", "\xc3\xa9"}) {
    EXPECT_FALSE(PathCharactersAllowed(path)) << path;
  }
}

TEST(FilePathTest, EveryLetterDigitAndListedSignIsAllowed) {
  std::string all;
  for (char c = 'a'; c <= 'z'; ++c) all += c;
  for (char c = 'A'; c <= 'Z'; ++c) all += c;
  for (char c = '0'; c <= '9'; ++c) all += c;
  all += "$&#{}~%'()-@^`!_/.";
  // String equality also pins the order of the set and rules out duplicates.
  EXPECT_EQ(std::string(kAllowedPathCharacters), all);
  // Starts at 1 because 0 would make an empty path, and stays below 128 so that the cast fits a
  // signed char.
  for (int c = 1; c < 128; ++c) {
    char path[2] = {static_cast<char>(c), '\0'};
    EXPECT_EQ(PathCharactersAllowed(path), all.find(static_cast<char>(c)) != std::string::npos)
        << "character " << c;
  }
}

}  // namespace
