// The ends page: one page of shared memory that the kernel writes and every object host maps
// read-only (it comes with the answer to FinishStartup). Its first word counts the objects
// that have ended or begun to unload, so that an object host can tell, without asking, that
// no object it holds send credit for (operations.h, SendWords) has gone since the credit was
// given. The word only grows; it is written and read with atomic operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemra::link {

inline constexpr size_t kEndsPageBytes = 4096;

// Layout: word 0 the count of ends; word 1 nonzero while the kernel holds the run (no host
// starts a direct message then, direct_ring.h); word 2 nonzero while the kernel waits to hear
// that direct messages have ended (a host that runs out of them then wakes it); the rest of
// the page is zero.
struct EndsPage {
  uint32_t ends;
  uint32_t held;
  uint32_t watching;
};
static_assert(offsetof(EndsPage, ends) == 0 && offsetof(EndsPage, held) == 4 &&
              offsetof(EndsPage, watching) == 8 && sizeof(EndsPage) <= kEndsPageBytes);

inline uint32_t ReadEnds(const EndsPage* page) {
  return __atomic_load_n(&page->ends, __ATOMIC_ACQUIRE);
}

inline bool ReadHeld(const EndsPage* page) {
  return __atomic_load_n(&page->held, __ATOMIC_ACQUIRE) != 0;
}
inline bool ReadWatching(const EndsPage* page) {
  return __atomic_load_n(&page->watching, __ATOMIC_SEQ_CST) != 0;
}

}  // namespace zemra::link
