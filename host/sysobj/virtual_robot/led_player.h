// LedPlayer: plays checked command vectors one after the other on the frame tick, each track
// (one LED) frame by frame, each frame for its period in ticks. A vector that is queued while
// another plays starts on the tick the other ends, so the LEDs run without a gap. Pure logic:
// the caller supplies the tick and publishes what changed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "host/sysobj/virtual_robot/command_vector_check.h"

namespace zemra::sysobj {

struct LedChange {
  int ledIndex;
  std::string locator;
  int32_t value;  // 0 off, 1 on
};

class LedPlayer {
 public:
  using Token = const void*;  // names a queued vector for the caller, handed back when played

  struct Step {
    std::vector<LedChange> changes;
    std::vector<Token> finished;       // vectors whose last frame ended, oldest first
    std::optional<uint64_t> nextTick;  // when something changes next; none when idle
  };

  // Queues a vector; when nothing plays it starts at `tick`.
  void Enqueue(Playlist playlist, Token token, uint64_t tick);
  // Everything that happens up to and at `tick`. REQUIRES: tick does not go back.
  Step AdvanceTo(uint64_t tick);
  // The tick the vector at the front ends on (it plays, or waits to start); none when idle.
  std::optional<uint64_t> FrontEnd() const {
    if (!playing_) return std::nullopt;
    return startTick_ + queue_.front().playlist.durationTicks;
  }
  // Vectors queued or playing.
  size_t Held() const { return queue_.size(); }
  uint64_t Played() const { return played_; }

 private:
  struct Queued {
    Playlist playlist;
    Token token;
  };
  std::deque<Queued> queue_;  // front plays from startTick_
  uint64_t startTick_ = 0;
  bool playing_ = false;
  uint64_t played_ = 0;
  std::map<int, int32_t> shown_;  // LED index -> value last published
};

}  // namespace zemra::sysobj
