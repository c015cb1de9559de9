// OStatusReply: the 8-byte answer {2, status} to lifecycle messages, connect orders and
// system object requests. Callers preset status to StatusUndefined before they call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/status.h"

// Bytes 0-3: type, always 2. Bytes 4-7: status.
// The type word of a status reply.
inline constexpr int32_t kStatusReplyType = 2;

struct OStatusReply {
  int32_t type = kStatusReplyType;
  OStatus status = StatusUndefined;
};
static_assert(sizeof(OStatusReply) == 8);
static_assert(offsetof(OStatusReply, type) == 0);
static_assert(offsetof(OStatusReply, status) == 4);
