// The object host's side of the tap ring (host/link/tap_ring.h): the record of each direct
// message this host ran, appended once its entry has ended, and of the reply of each direct
// Call it answered, appended just before that Call's record. Without a tap ring (no message
// sink attached to the run, or the kernel dropped this host's tap) nothing is written.
#pragma once

#include <cstdint>
#include <span>

#include "host/link/tap_ring.h"

namespace zemra::objhost {

// The TapRing Direct frame's memory file, mapped at the frame's capacity; fd stays the caller's.
void TakeTapRing(int fd, uint32_t capacity);

// This host has a tap ring to write (no sink attached to the run means none).
bool Tapping();

// The reply of the running direct Call, given now, kept (its bytes copied while a sink wants
// them) until its Call's record goes out.
void KeepReply(const link::TapReplyHeader& header, std::span<const uint8_t> bytes);

// A Deliver of the kernel's begins to run here: the Delivers record before the next record
// tapped counts it (tap_ring.h). Counted with or without a tap ring: the kernel counts from the
// start.
void DeliverBegins();

// Appends the record (a Call's when `call`), the reply kept for it first and before that a
// Delivers record when a Deliver began since the last one (tap_ring.h), and wakes the kernel
// once the ring passes half full; while the ring is full it wakes the kernel and waits for
// room, handing over what the kernel sends meanwhile as any wait for it does (link_table.h,
// Handed). Exits the process when the kernel is gone.
void TapDirect(const link::TapRecordHeader& header, bool call, std::span<const uint8_t> bytes);

}  // namespace zemra::objhost
