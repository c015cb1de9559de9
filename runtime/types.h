// Identifiers that the kernel hands out, shared by every part of the image.
#pragma once

#include <cstdint>

using OID = uint32_t;            // object identifier; kNoOID names no object
using ORegionHandle = uint32_t;  // kernel shared memory region

inline constexpr OID kNoOID = 0xffffffffu;

// Names the reply that SendForReply announces; ReceiveReply collects it.
struct OReplyHandle {
  int32_t word0 = -1;
  uint32_t word1 = 0;
};
