// The busy page as one host maps it.
#include "host/objhost/busy_count.h"

#include <sys/mman.h>

#include <atomic>

#include "host/link/busy_page.h"
#include "host/link/ends_page.h"
#include "host/objhost/link_table.h"

namespace zemra::objhost {
namespace {

link::BusyPage* page = nullptr;

std::atomic_ref<uint32_t> Unfinished() {
  return std::atomic_ref<uint32_t>(page->unfinished);
}

// Read after the count was lowered (ends_page.h): either the kernel sees the count, or this
// host sees it watch.
bool KernelWatches() {
  const link::EndsPage* ends = State().ends;
  return ends != nullptr && link::ReadWatching(ends);
}

bool Lower() {
  return Unfinished().fetch_sub(1, std::memory_order_seq_cst) == 1 && KernelWatches();
}

}  // namespace

void TakeBusyPage(int fd) {
  if (page != nullptr || fd < 0) return;
  void* mapped = mmap(nullptr, link::kBusyPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped != MAP_FAILED) page = static_cast<link::BusyPage*>(mapped);
}

bool HasBusyPage() {
  return page != nullptr;
}

void CountRecord() {
  if (page != nullptr) Unfinished().fetch_add(1, std::memory_order_seq_cst);
}

bool UncountRecord() {
  return page != nullptr && Lower();
}

bool RecordsFinished(uint32_t records) {
  if (page == nullptr || records == 0) return false;
  std::atomic_ref<uint32_t>(page->ended).fetch_add(records, std::memory_order_seq_cst);
  return Unfinished().fetch_sub(records, std::memory_order_seq_cst) == records && KernelWatches();
}

bool StepTokenUp() {
  return page != nullptr && link::StepTokenUp(page);
}

bool TakeStepToken() {
  return page != nullptr && link::TakeStepToken(page);
}

}  // namespace zemra::objhost
