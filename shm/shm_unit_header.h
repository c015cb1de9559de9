// ShmUnitHeader: the 16 bytes in front of every allocator unit and every free block, inside
// shared memory. A unit's address alone tells a receiver which kernel region holds it and
// where. Other objects read these words, so the layout must not change. Read and write it
// with LoadLayout/StoreLayout (runtime/wire.h), never through the pointer's fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

// Bytes: handle u32 | reserved u32 | offset u32 | size u32, little-endian.
struct ShmUnitHeader {
  ORegionHandle handle;  // kernel region that contains this header
  uint32_t reserved;     // 0 in a region's first header, copied into every later one
  uint32_t offset;       // of this header from the start of its kernel region
  // Free block: bytes from this header to the end of its region. Unit handed out: the
  // requested data size plus 16.
  uint32_t size;
};

static_assert(sizeof(ShmUnitHeader) == 16);
static_assert(offsetof(ShmUnitHeader, handle) == 0);
static_assert(offsetof(ShmUnitHeader, reserved) == 4);
static_assert(offsetof(ShmUnitHeader, offset) == 8);
static_assert(offsetof(ShmUnitHeader, size) == 12);

inline constexpr uint32_t kShmUnitHeaderLength = sizeof(ShmUnitHeader);
