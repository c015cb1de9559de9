/*
 * Computes LED states from the tick alone. Enqueue sets the start tick only when nothing was
 * playing; AdvanceTo first retires the vectors that have ended, then finds the current frame of
 * each track in the front one and reports the LEDs that differ from shown_. startTick_ belongs to
 * the front vector, and playing_ is true exactly while the queue holds one.
 */
#include "host/sysobj/virtual_robot/led_player.h"

namespace zemra::sysobj {

void LedPlayer::Enqueue(Playlist playlist, Token token, uint64_t tick) {
  queue_.push_back({std::move(playlist), token});
  if (!playing_) {
    playing_ = true;
    startTick_ = tick;
  }
}

LedPlayer::Step LedPlayer::AdvanceTo(uint64_t tick) {
  Step step;
  while (playing_ && startTick_ + queue_.front().playlist.durationTicks <= tick) {
    uint64_t end = startTick_ + queue_.front().playlist.durationTicks;
    step.finished.push_back(queue_.front().token);
    queue_.pop_front();
    ++played_;
    playing_ = !queue_.empty();
    // The next vector starts where the last one ended, not at `tick`, so a late call adds no delay
    // and may retire several at once.
    startTick_ = end;
  }
  // Nothing is switched off when the queue runs empty: the LEDs keep their last state.
  if (!playing_) return step;
  if (tick < startTick_) {
    step.nextTick = startTick_;
    return step;
  }

  const Playlist& current = queue_.front().playlist;
  uint64_t elapsed = tick - startTick_;
  uint64_t next = startTick_ + current.durationTicks;
  for (const LedTrack& track : current.tracks) {
    uint64_t frameStart = 0;
    int32_t value = track.frames.back().value;  // a short track holds its last frame
    for (const LedFrame& frame : track.frames) {
      if (elapsed < frameStart + frame.period) {
        value = frame.value;
        next = std::min(next, startTick_ + frameStart + frame.period);
        break;
      }
      frameStart += frame.period;
    }
    int32_t shownValue = value != 0 ? 1 : 0;
    // Every LED is off until a frame turns it on.
    auto it = shown_.find(track.ledIndex);
    int32_t before = it == shown_.end() ? 0 : it->second;
    if (before != shownValue) {
      shown_[track.ledIndex] = shownValue;
      step.changes.push_back({track.ledIndex, track.locator, shownValue});
    }
  }
  step.nextTick = next;
  return step;
}

}  // namespace zemra::sysobj
