// For the link's tests: a ring of `capacity` in a memory file of its own, with both its sides,
// as the kernel makes one and two hosts map it.
#pragma once

#include <cstdint>

#include "host/link/direct_ring.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring.h"

namespace zemra::link {

struct TestRing {
  explicit TestRing(uint32_t capacity)
      : memory(SharedMemory::Create("t", kRingControlBytes + capacity).value()),
        ring(DirectRingMemory(memory, capacity)),
        writer(ring),
        reader(ring) {}
  SharedMemory memory;
  RingMemory ring;
  RingWriter writer;
  RingReader reader;
};

}  // namespace zemra::link
