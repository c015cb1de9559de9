// Message bytes for the system objects' tests: little-endian words, as a peer writes them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/wire.h"

namespace zemra::sysobj::testing {

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

}  // namespace zemra::sysobj::testing
