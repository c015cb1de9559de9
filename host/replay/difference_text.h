// How a replay says where it differs from the recording: times as the views write them,
// words in hex, and the first place two byte strings differ, by word.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zemra::replay {

// "1.024s".
std::string TimeText(uint64_t ns);
// "0x0000002a" for (42, 8).
std::string HexText(uint32_t value, int digits);
// The operation's name on the link, or "operation N".
std::string OperationText(uint32_t op);
// "" when equal; else "word W (offset O) is X, recorded Y", or the sizes when one is the
// other's beginning. Words past a string's end read as zero.
std::string BytesDiffer(std::span<const uint8_t> seen, std::span<const uint8_t> recorded);

}  // namespace zemra::replay
