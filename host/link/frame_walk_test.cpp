// The walk over a frame or a Batch, as both readers of an object host's frames take it: each
// case a frame built byte by byte, the frames it visits and the fault it ends with.
#include "host/link/frame_walk.h"

#include <gtest/gtest.h>

#include <vector>

namespace zemra::link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(FrameKind kind, Bytes payload) {
  const FrameHeader header{static_cast<uint32_t>(kind), 0, 0, 0, {}};
  return MakeFrame(header, payload.data(), static_cast<uint32_t>(payload.size()));
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Batch(std::initializer_list<Bytes> frames) {
  return Frame(FrameKind::Batch, Joined(frames));
}

// What a walk visited: each frame's kind and first payload byte.
struct Visited {
  uint32_t kind;
  int first;
  bool operator==(const Visited&) const = default;
};

TEST(FrameWalkTest, VisitsAFrameOrEachOfABatchUpToTheFirstFault) {
  const Bytes tell = Frame(FrameKind::Tell, {7});
  const Bytes request = Frame(FrameKind::Request, {8, 9});
  const Bytes done = Frame(FrameKind::EntryDone, {});
  Bytes oversized = Frame(FrameKind::Tell, {7});
  oversized[12] = 2;  // its payloadSize says one more byte than it has
  const uint32_t tellKind = static_cast<uint32_t>(FrameKind::Tell);
  const uint32_t requestKind = static_cast<uint32_t>(FrameKind::Request);
  const uint32_t doneKind = static_cast<uint32_t>(FrameKind::EntryDone);
  const struct Case {
    const char* what;
    Bytes frame;
    std::vector<Visited> visited;
    FrameFault fault;
  } cases[] = {
      {"one frame", request, {{requestKind, 8}}, FrameFault::kNone},
      {"a frame without payload", done, {{doneKind, -1}}, FrameFault::kNone},
      {"fewer bytes than a header", Bytes(39, 0), {}, FrameFault::kShort},
      {"a payload longer than it says", Joined({request, {0}}), {}, FrameFault::kWrongSize},
      {"a payload shorter than it says", oversized, {}, FrameFault::kWrongSize},
      {"a batch in order",
       Batch({tell, tell, request}),
       {{tellKind, 7}, {tellKind, 7}, {requestKind, 8}},
       FrameFault::kNone},
      {"an empty batch", Batch({}), {}, FrameFault::kNone},
      {"a batch whose first frame overruns it", Batch({oversized}), {}, FrameFault::kBatchOverrun},
      {"a batch ending in part of a header",
       Batch({tell, Bytes(3, 0)}),
       {{tellKind, 7}},
       FrameFault::kBatchOverrun},
      {"a batch in a batch",
       Batch({tell, Batch({tell})}),
       {{tellKind, 7}},
       FrameFault::kNestedBatch},
  };
  for (const Case& c : cases) {
    std::vector<Visited> visited;
    const FrameFault fault =
        WalkFrames(c.frame, [&](const FrameHeader& header, std::span<const uint8_t> payload) {
          EXPECT_EQ(payload.size(), header.payloadSize) << c.what;
          visited.push_back({header.kind, payload.empty() ? -1 : payload[0]});
          return true;
        });
    EXPECT_EQ(fault, c.fault) << c.what << ": " << FrameFaultText(fault);
    EXPECT_EQ(visited, c.visited) << c.what;
  }
}

TEST(FrameWalkTest, AVisitThatSaysStopEndsTheBatchThere) {
  size_t visits = 0;
  const Bytes tell = Frame(FrameKind::Tell, {7});
  // The batch's last frame is malformed, but the walk has stopped before it.
  const FrameFault fault =
      WalkFrames(Batch({tell, tell, Batch({})}),
                 [&](const FrameHeader&, std::span<const uint8_t>) { return ++visits < 2; });
  EXPECT_EQ(fault, FrameFault::kNone);
  EXPECT_EQ(visits, 2u);
}

}  // namespace
}  // namespace zemra::link
