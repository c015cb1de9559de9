// The kernel's look into a direct ring it made (direct_ring.h), record by record, taking
// nothing out: a RingReader over the ring's data and over a control block of the kernel's
// own, into which the writer's head is copied before each look. So each record is checked
// exactly as the receiving host checks it, and the receiver's tail, arms and closed words are
// never touched. A ring that lies fails the look for good, as it fails a reader.
//
// The ring's memory must outlive the look. One thread only.
//
// Beside it, two looks at where the ring's reader stands (its tail), through a control block
// of the caller's own likewise: the number of the record it takes next, and how many it has
// not taken. A reader that moves meanwhile may make either look see a record half
// overwritten: it is checked as any record, and a look that fails says nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/base/result.h"
#include "host/link/direct_ring.h"
#include "host/link/shm_ring.h"

namespace zemra::link {

class RingPeek {
 public:
  explicit RingPeek(RingMemory ring);

  // The record after the last one looked at (as ReadDirect): true when there is one, false
  // when the writer has published no more, an Error when the ring is bad.
  Result<bool> Next(std::vector<uint8_t>& scratch, DirectRecord* record);

 private:
  struct alignas(64) Control {
    uint8_t bytes[kRingControlBytes] = {};
  };
  const uint8_t* sharedControl_;
  std::unique_ptr<Control> control_;
  RingReader reader_;
};

// The pair number of the record the ring's reader takes next; nullopt when it holds none,
// its reader dropped it, or the record there is none.
std::optional<uint32_t> NextUnreadNumber(RingMemory ring);
// The records published and not yet taken, counted up to the first that lies.
uint32_t UnreadRecords(RingMemory ring);
// The reply record a reply ring's reader takes next, copied out as ReadReply takes it: true
// when there is one, false when the ring holds none or its reader dropped it, an Error when
// the record there is none.
Result<bool> NextUnreadReply(RingMemory ring, std::vector<uint8_t>& scratch, DirectReply* reply);

}  // namespace zemra::link
