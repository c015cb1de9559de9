/*
 * Builds the phrases that name a difference, with BytesDiffer looking for the first unequal byte
 * and then showing the whole 32-bit word around it from both sides.
 */
#include "host/replay/difference_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/link/operations.h"
#include "host/view/view_state.h"

namespace zemra::replay {
namespace {

uint32_t WordAt(std::span<const uint8_t> bytes, size_t word) {
  uint8_t raw[4] = {};
  // Bytes past the end stay zero, so a 5-byte string still has a word 1, made of its last byte and
  // three zeros.
  for (size_t i = 0; i < 4 && word * 4 + i < bytes.size(); ++i) raw[i] = bytes[word * 4 + i];
  uint32_t value;
  std::memcpy(&value, raw, sizeof value);
  return value;
}

}  // namespace

std::string TimeText(uint64_t ns) {
  const std::string text = view::FormatRunTime(ns);
  // Drops the leading padding; the text must hold a character other than a space, or substr
  // throws.
  return text.substr(text.find_first_not_of(' '));
}

std::string HexText(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string OperationText(uint32_t op) {
  const link::OperationInfo* info = link::FindOperation(op);
  return info != nullptr ? std::string(info->name) : "operation " + std::to_string(op);
}

std::string BytesDiffer(std::span<const uint8_t> seen, std::span<const uint8_t> recorded) {
  const size_t common = std::min(seen.size(), recorded.size());
  for (size_t at = 0; at < common; ++at) {
    if (seen[at] == recorded[at]) continue;
    // A first difference at byte 6 gives word 1, offset 4.
    const size_t word = at / 4;
    return "word " + std::to_string(word) + " (offset " + std::to_string(word * 4) + ") is " +
           HexText(WordAt(seen, word), 8) + ", recorded " + HexText(WordAt(recorded, word), 8);
  }
  if (seen.size() == recorded.size()) return "";
  return "size is " + std::to_string(seen.size()) + " bytes, recorded " +
         std::to_string(recorded.size());
}

}  // namespace zemra::replay
