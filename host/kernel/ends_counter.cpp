#include "host/kernel/ends_counter.h"

#include <fcntl.h>

#include <string>
#include <utility>

namespace zemra::kernel {

EndsCounter::EndsCounter() {
  Result<link::SharedMemory> made = link::SharedMemory::Create("zemra-ends", link::kEndsPageBytes);
  if (!made.ok()) return;
  memory_ = std::move(made).value();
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

int EndsCounter::ReadOnlyFd() const {
  if (memory_.fd() < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(memory_.fd());
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace zemra::kernel
