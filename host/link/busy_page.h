// The busy page: one page of shared memory that the kernel makes with the first direct ring
// and hands to every object host on the direct road, each mapping it read-write. It counts
// direct records over all hosts, so that the kernel can wait for direct messages to end
// without being woken by each one (the protocol is in ends_page.h). Any host can scribble on
// it: the kernel takes it as a promise of a wake-up, never as the truth of what runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemra::link {

// Layout, host-endian words, each touched only by atomic operations:
//   offset 0: unfinished (u32), records counted by their senders and not yet ended
//   offset 4: ended (u32), records ended since the page was made (it wraps)
//   offset 8: step token (u32), 1 while a step's one message may still start (ends_page.h)
// The rest of the page is zero.
struct BusyPage {
  uint32_t unfinished;
  uint32_t ended;
  uint32_t stepToken;
};
static_assert(offsetof(BusyPage, unfinished) == 0 && offsetof(BusyPage, ended) == 4 &&
              offsetof(BusyPage, stepToken) == 8 && sizeof(BusyPage) == 12);

// Takes the step token (1 -> 0): true for the one taker of each token put.
inline bool TakeStepToken(BusyPage* page) {
  uint32_t up = 1;
  return __atomic_compare_exchange_n(&page->stepToken, &up, 0u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}
inline bool StepTokenUp(const BusyPage* page) {
  return __atomic_load_n(&page->stepToken, __ATOMIC_SEQ_CST) != 0;
}
inline constexpr size_t kBusyPageBytes = 4096;

}  // namespace zemra::link
