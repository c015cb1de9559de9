// Checks a command vector that another object handed over, and copies out what the virtual
// robot will play. Nothing is read before the part it lies in has been checked against the
// bytes really mapped: the header against the block, each record against the header's table,
// each data area against the block, each frame against its data area. The block stays shared
// with its sender, so the check copies every frame it accepts; playing never reads the block.
//
// A record whose primitive ID names no primitive of the robot (-1 is what a client holds for
// a locator the robot refused) is checked like any other and then skipped: the other records
// still play, and the vector lasts as long as its longest record, skipped ones included, so
// that its sender is paced as usual. A known primitive that is not an LED refuses the vector.
//
// A vector holds at most kMaxCommandRecords records, skipped ones included, of at most
// kCommandMaxFrames frames each (the layout's, whatever a record's own maximum says): what the
// robot copies out of one vector stays bounded, kMaxCommandFrames frames in all, however the
// data areas overlap. The record cap is the most primitives a robot description may hold, so
// that a record for every primitive always fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/sysobj/config/robot_description.h"
#include "platform/command_vector_data.h"

namespace zemra::sysobj {

// The tick on which LED frames are played: a frame lasts `period` ticks.
inline constexpr uint64_t kFrameTickNs = 8'000'000;

inline constexpr uint32_t kMaxCommandRecords = 256;
static_assert(kMaxCommandRecords >= config::kMaxPrimitives);
inline constexpr uint32_t kMaxCommandFrames = kMaxCommandRecords * kCommandMaxFrames;

struct LedFrame {
  int32_t value;  // 0 off, anything else on
  uint16_t period;
};

struct LedTrack {
  int ledIndex;
  std::string locator;
  std::vector<LedFrame> frames;
};

struct SkippedRecord {
  uint32_t index;
  int32_t primitiveId;
};

struct Playlist {
  std::vector<LedTrack> tracks;
  std::vector<SkippedRecord> skipped;  // records without a primitive, in record order
  uint64_t durationTicks = 0;          // the longest record
};

// The records the block's header says are in use, when it holds a header.
// REQUIRES: block points to `size` readable bytes.
std::optional<uint32_t> CommandCountOf(const uint8_t* block, uint32_t size);

// What to play, or an error that says why the vector was refused.
// REQUIRES: block points to `size` readable bytes.
Result<Playlist> CheckCommandVector(const uint8_t* block, uint32_t size,
                                    const config::RobotDescription& robot);

}  // namespace zemra::sysobj
