// Reading what an object host sent: one frame, or each frame of a Batch in order (frames.h),
// as its two readers take them, the kernel's core and the replay driver. A Batch is read frame
// by frame as far as it is sound, so that what came before a fault has been handled as if it
// had come alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "host/link/frames.h"

namespace zemra::link {

enum class FrameFault {
  kNone,
  kShort,         // too short for its header
  kWrongSize,     // its payloadSize is not the number of bytes after its header
  kBatchOverrun,  // a Batch ends inside one of its frames
  kNestedBatch,   // a Batch inside a Batch
};

// The fault as a phrase, for lines about it.
inline std::string_view FrameFaultText(FrameFault fault) {
  switch (fault) {
    case FrameFault::kNone:
      return "a sound frame";
    case FrameFault::kShort:
      return "a frame too short for its header";
    case FrameFault::kWrongSize:
      return "a frame of the wrong size";
    case FrameFault::kBatchOverrun:
      return "a batch that ends inside a frame";
    case FrameFault::kNestedBatch:
      return "a batch inside a batch";
  }
  return "a frame";
}

// Calls visit(header, payload) for the frame, or for each frame of a Batch in order, while
// visit returns true. The first fault ends the walk where it lies (the frames before it in the
// Batch have been visited) and is returned; kNone when the walk found none.
template <typename Visit>
FrameFault WalkFrames(std::span<const uint8_t> frame, Visit&& visit) {
  FrameHeader outer;
  if (frame.size() < sizeof outer) return FrameFault::kShort;
  std::memcpy(&outer, frame.data(), sizeof outer);
  std::span<const uint8_t> rest = frame.subspan(sizeof outer);
  if (outer.payloadSize != rest.size()) return FrameFault::kWrongSize;
  if (outer.kind != static_cast<uint32_t>(FrameKind::Batch)) {
    visit(outer, rest);
    return FrameFault::kNone;
  }
  while (!rest.empty()) {
    FrameHeader inner;
    if (rest.size() < sizeof inner) return FrameFault::kBatchOverrun;
    std::memcpy(&inner, rest.data(), sizeof inner);
    if (inner.payloadSize > rest.size() - sizeof inner) return FrameFault::kBatchOverrun;
    if (inner.kind == static_cast<uint32_t>(FrameKind::Batch)) return FrameFault::kNestedBatch;
    if (!visit(inner, rest.subspan(sizeof inner, inner.payloadSize))) return FrameFault::kNone;
    rest = rest.subspan(sizeof inner + inner.payloadSize);
  }
  return FrameFault::kNone;
}

}  // namespace zemra::link
