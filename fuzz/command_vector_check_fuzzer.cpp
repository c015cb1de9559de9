// Fuzzes the virtual robot's command-vector check with the input as the mapped block, in a heap
// buffer of exactly the input's size so that any read past the block is caught. A vector that
// passes must describe only what the robot has, within the layout's limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/sysobj/virtual_robot/command_vector_check.h"
#include "platform/command_vector_data.h"

using zemra::sysobj::CheckCommandVector;
using zemra::sysobj::LedFrame;
using zemra::sysobj::LedTrack;
using zemra::sysobj::Playlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zemra::config::RobotDescription robot = zemra::config::DefaultRobotDescription();
  if (size > UINT32_MAX) return 0;
  auto block = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(block.get(), data, size);
  zemra::Result<Playlist> result =
      CheckCommandVector(block.get(), static_cast<uint32_t>(size), robot);
  if (!result.ok()) {
    if (result.error().message.empty()) std::abort();
    return 0;
  }
  const Playlist& playlist = result.value();
  uint64_t longest = 0;
  for (const LedTrack& track : playlist.tracks) {
    const zemra::config::Primitive* primitive = robot.FindByLocator(track.locator);
    if (primitive == nullptr || primitive->ledIndex != track.ledIndex) std::abort();
    if (track.frames.size() > kCommandMaxFrames) std::abort();
    uint64_t ticks = 0;
    for (const LedFrame& frame : track.frames) ticks += frame.period;
    if (ticks > longest) longest = ticks;
  }
  // Records without a primitive are skipped, yet the vector lasts as long as its longest record.
  if (playlist.skipped.empty() ? playlist.durationTicks != longest
                               : playlist.durationTicks < longest) {
    std::abort();
  }
  for (const zemra::sysobj::SkippedRecord& skipped : playlist.skipped) {
    if (robot.FindById(skipped.primitiveId) != nullptr) std::abort();
  }
  return 0;
}
