// The direct Call in one object host (host/link/direct_ring.h): as a caller, a Call written
// into the ring to its target and its reply awaited on the reply ring from it; as a callee,
// the reply of a Call record written back; on either road, the waiting word on this host's
// status page that the waiting-cycle check reads.
//
// A caller's steps, before it blocks on B directly:
//   1. it publishes "waiting on B" (and its number for the wait) in its own status page;
//   2. then (seq_cst) it reads B's word in B's page, mapped here read-only:
//      B waits on it directly, for a Call it has not answered → the Call fails at once with
//      the kernel's cycle error; B waits on nobody (or on a Call of its it has answered) → the
//      direct road; B waits on somebody else, or on the kernel's road → the kernel's road,
//      whose check walks the kernel's waits and the words together (core_messages.cpp);
//   3. it writes the Call record and waits, on its bell, for the reply ring and its link only;
//   4. once the reply ring shows something, it clears its word, then reads the reply: the
//      kernel's look at the ring and then the word never sees it wait on a reply it has read.
// In virtual time step 3 waits instead on the kernel, which wakes the caller as its own road
// would, and step 4 comes then (host/kernel/core_turns.cpp, steps 5 to 8). In real time a Call
// made while the run is held (in a step) takes the kernel's road, which hands its callee the
// message within the step (host/link/ends_page.h); a direct Call made before the hold, and
// not yet begun, its callee runs in a step that needs it, as the kernel tells it.
// A reply that does not match (another number, a length the Call cannot have) drops the reply
// ring with one line and fails the Call; a reply ring closed by the kernel (its callee ended)
// fails the Call as the kernel's road fails a Call to an object that died.
#pragma once

#include <cstdint>
#include <optional>

#include "host/link/direct_ring.h"
#include "host/link/frames.h"
#include "runtime/types.h"

namespace zemra::objhost {

// A Direct frame's reply ring or peer status page (direct_road.h passes them on); fd is
// closed by the caller.
void TakeCallPiece(const link::DirectWords& words, int fd);

// Caller: the Call's result with its reply copied into `reply` (at most `capacity` bytes), or
// nullopt when the kernel's road must carry it.
std::optional<int32_t> CallDirect(OID target, int32_t selector, const void* request, uint32_t size,
                                  void* reply, uint32_t capacity);

// Either road: while it lives, the waiting word says that the object waits on `target` on the
// kernel's road (a Call or ReceiveReply asked of the kernel).
class WaitingOnKernelRoad {
 public:
  explicit WaitingOnKernelRoad(OID target);
  ~WaitingOnKernelRoad();
  WaitingOnKernelRoad(const WaitingOnKernelRoad&) = delete;
  WaitingOnKernelRoad& operator=(const WaitingOnKernelRoad&) = delete;
};

// Callee: a Call record may run once its reply can go back to `caller`.
bool MayReplyTo(OID caller);
// Callee: the Call numbered callSeq from `caller` has begun here (it runs, or was answered).
bool CallBegun(OID caller, uint32_t callSeq);
// Callee: the Call record `record` from `caller` begins to run, and ends (a failure goes back
// when it ended without a reply, as the kernel's road fails its caller).
void BeginDirectCall(OID caller, const link::DirectRecord& record);
void EndDirectCall();
// Callee: the running message is a direct Call.
bool InDirectCall();
// Callee: the reply of the running direct Call, cut to the caller's capacity (in virtual time
// whole: the caller cuts it). A reply the caller can no longer read is dropped quietly in real
// time; in virtual time it, and one too large for the ring, is left to the kernel's road:
// false, and the Call is no longer running.
bool ReplyDirect(const void* message, uint32_t size);

}  // namespace zemra::objhost
