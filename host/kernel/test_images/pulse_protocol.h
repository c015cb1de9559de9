// The pulse images' messages: one subject hands a region to its observers by a notify, each
// observer answers with a ready, as the data path of a connection does, so that a benchmark
// times the notify/ready cycle on the real kernel without the service manager.
//
// Layouts (little-endian words):
//   set-up (selector 4, a Call): kPulseSetUp, count, then count observer OIDs; reply {0}
//   start (selector 4, a Post): kPulseStart, rounds; the subject sends rounds notify rounds,
//     each to every observer, the next once every observer of the last one was ready
//   notify (selector 5): kPulseNotify, subject, ready selector, round, region handle,
//     offset, size, three zero words: 40 bytes
//   ready (selector 6): kPulseReady, observer, round, region handle, two zero words: 24 bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace pulse {

inline constexpr int32_t kCommandSelector = 4;
inline constexpr int32_t kNotifySelector = 5;
inline constexpr int32_t kReadySelector = 6;

inline constexpr uint32_t kPulseSetUp = 0x70310001;
inline constexpr uint32_t kPulseStart = 0x70310002;
inline constexpr uint32_t kPulseNotify = 0x70310003;
inline constexpr uint32_t kPulseReady = 0x70310004;
inline constexpr uint32_t kMaxObservers = 256;
inline constexpr uint32_t kRegionBytes = 4096;

struct Notify {
  uint32_t type;
  uint32_t subject;
  int32_t readySelector;
  uint32_t round;
  uint32_t handle;
  uint32_t offset;
  uint32_t size;
  uint32_t reserved[3];
};
static_assert(sizeof(Notify) == 40);
static_assert(offsetof(Notify, round) == 12 && offsetof(Notify, handle) == 16);
static_assert(offsetof(Notify, size) == 24);

struct Ready {
  uint32_t type;
  uint32_t observer;
  uint32_t round;
  uint32_t handle;
  uint32_t reserved[2];
};
static_assert(sizeof(Ready) == 24);
static_assert(offsetof(Ready, round) == 8 && offsetof(Ready, handle) == 12);

}  // namespace pulse
