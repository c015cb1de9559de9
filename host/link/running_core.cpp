// The word a thread keeps its core in, and the look after a move.
#include "host/link/running_core.h"

#include <sched.h>

#include <atomic>

namespace zemra::link {
namespace {

thread_local uint32_t* kept = nullptr;
thread_local uint32_t written = 0;

uint32_t CoreWord() {
  return static_cast<uint32_t>(sched_getcpu() + 1);
}

}  // namespace

void KeepCoreIn(uint32_t* word) {
  kept = word;
  written = CoreWord();
  // Stored only when it differs: a loop that says it runs at every frame does not take the
  // word's line from its readers each time.
  std::atomic_ref<uint32_t> shared(*word);
  if (shared.load(std::memory_order_relaxed) != written) {
    shared.store(written, std::memory_order_release);
  }
}

void StopKeepingCoreIn(const uint32_t* word) {
  if (kept == word) kept = nullptr;
}

void KeepCoreTrue() {
  if (kept == nullptr) return;
  const uint32_t now = CoreWord();
  if (now == written) return;
  written = now;
  std::atomic_ref<uint32_t>(*kept).store(now, std::memory_order_release);
}

}  // namespace zemra::link
