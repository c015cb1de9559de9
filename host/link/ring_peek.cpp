// The kernel's look into a direct ring.
#include "host/link/ring_peek.h"

#include <atomic>

namespace zemra::link {
namespace {

RingMemory Beside(RingMemory ring, uint8_t* control) {
  ring.control = control;
  return ring;
}

}  // namespace

RingPeek::RingPeek(RingMemory ring)
    : sharedControl_(ring.control),
      control_(std::make_unique<Control>()),
      reader_(Beside(ring, control_->bytes)) {}

Result<bool> RingPeek::Next(std::vector<uint8_t>& scratch, DirectRecord* record) {
  auto& shared = *reinterpret_cast<RingControl*>(const_cast<uint8_t*>(sharedControl_));
  auto& own = *reinterpret_cast<RingControl*>(control_->bytes);
  const uint64_t head = std::atomic_ref<uint64_t>(shared.head).load(std::memory_order_acquire);
  std::atomic_ref<uint64_t>(own.head).store(head, std::memory_order_relaxed);
  return ReadDirect(reader_, scratch, record);
}

}  // namespace zemra::link
