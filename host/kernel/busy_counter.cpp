/*
 * Reads and lowers counts that other processes change in shared memory, hence the sequentially
 * consistent atomics. Until Make succeeds, the counts read as 0 and forgetting does nothing, while
 * the step token lives in own_; afterwards the page holds all of them.
 */
#include "host/kernel/busy_counter.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace zemra::kernel {

bool BusyCounter::Make() {
  if (page_ != nullptr) return true;
  Result<link::SharedMemory> made = link::SharedMemory::Create("zemra-busy", link::kBusyPageBytes);
  if (!made.ok()) return false;
  memory_ = std::move(made).value();
  page_ = reinterpret_cast<link::BusyPage*>(memory_.data());
  // page_ is set by now, so a token put up earlier leaves own_ and lands on the page, neither lost
  // nor doubled.
  PutStepToken(link::TakeStepToken(&own_));
  return true;
}

uint32_t BusyCounter::Unfinished() const {
  if (page_ == nullptr) return 0;
  return std::atomic_ref<uint32_t>(page_->unfinished).load(std::memory_order_seq_cst);
}

uint32_t BusyCounter::Ended() const {
  if (page_ == nullptr) return 0;
  return std::atomic_ref<uint32_t>(page_->ended).load(std::memory_order_seq_cst);
}

void BusyCounter::Forget() {
  if (page_ != nullptr) {
    std::atomic_ref<uint32_t>(page_->unfinished).store(0, std::memory_order_seq_cst);
  }
}

void BusyCounter::Forget(uint32_t records) {
  if (page_ == nullptr || records == 0) return;
  std::atomic_ref<uint32_t> unfinished(page_->unfinished);
  uint32_t now = unfinished.load(std::memory_order_seq_cst);
  // A failed exchange reloads now, so the subtraction is redone on the current count. With 3
  // counted and 5 to forget, min takes off 3 and leaves 0 instead of wrapping.
  while (!unfinished.compare_exchange_weak(now, now - std::min(now, records),
                                           std::memory_order_seq_cst)) {
  }
}

void BusyCounter::PutStepToken(bool up) {
  link::BusyPage* page = page_ != nullptr ? page_ : &own_;
  __atomic_store_n(&page->stepToken, up ? 1u : 0u, __ATOMIC_SEQ_CST);
}

bool BusyCounter::TakeStepToken() {
  return link::TakeStepToken(page_ != nullptr ? page_ : &own_);
}

}  // namespace zemra::kernel
