// Translation of the C library's open flags into the flag word of the service's open
// request: the access mode passes in the two lowest bits, four flags move bit by bit, and
// every other flag is dropped.
#pragma once

#include <cstdint>

inline constexpr uint32_t kServiceOpenAppend = 0x8;
inline constexpr uint32_t kServiceOpenCreate = 0x100;
inline constexpr uint32_t kServiceOpenTruncate = 0x200;
inline constexpr uint32_t kServiceOpenExclusive = 0x400;

uint32_t TranslateOpenFlags(int flags);
