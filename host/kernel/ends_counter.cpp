/*
 * Creates the shared ends page and changes its words by atomic operations, because object hosts
 * read the same memory from their own processes.
 */
#include "host/kernel/ends_counter.h"

#include <fcntl.h>

#include <string>
#include <utility>

namespace zemra::kernel {

EndsCounter::EndsCounter() {
  Result<link::SharedMemory> made = link::SharedMemory::Create("zemra-ends", link::kEndsPageBytes);
  // Without the memory page_ stays null, and each setter below then does nothing.
  if (!made.ok()) return;
  memory_ = std::move(made).value();
  // Taken only after the move, so that page_ points into the mapping memory_ now owns.
  page_ = reinterpret_cast<link::EndsPage*>(memory_.data());
}

void EndsCounter::Bump() {
  if (page_ != nullptr) __atomic_add_fetch(&page_->ends, 1, __ATOMIC_RELEASE);
}

void EndsCounter::SetHeld(bool held) {
  if (page_ != nullptr) __atomic_store_n(&page_->held, held ? 1u : 0u, __ATOMIC_SEQ_CST);
}

void EndsCounter::SetWatching(bool watching) {
  if (page_ != nullptr) __atomic_store_n(&page_->watching, watching ? 1u : 0u, __ATOMIC_SEQ_CST);
}

void EndsCounter::SetTapBytes(bool wanted) {
  if (page_ != nullptr) __atomic_store_n(&page_->tapBytes, wanted ? 1u : 0u, __ATOMIC_RELEASE);
}

int EndsCounter::ReadOnlyFd() const {
  return link::ReopenReadOnly(memory_.fd());
}

}  // namespace zemra::kernel
