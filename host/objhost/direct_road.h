// The object host's side of the direct road (host/link/direct_ring.h): the rings this object
// writes to others, and the rings others write to it, which it reads beside its link to the
// kernel and waits for on the same doorbell. Their Calls' replies are direct_call.h's.
//
// Which message runs next: what the kernel handed over runs in the kernel's order; a sender's
// messages run in its pair numbers across both roads (a direct record waits for a number the
// kernel still carries, a Deliver for the records before it); and of what may run, the one
// that came first: a record by its stamp (never older than when the sender's last message here
// began, as of the clock's last tick, so that old stamps buy no turn ahead of others by more
// than a tick), a Deliver by when it was taken from the link. While the run is held (ends
// page), no direct record starts but a step's one, by its token. In virtual time none of this
// choosing: what the kernel handed over runs in its order, records by their Turns
// (direct_turns.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/link/channel.h"
#include "host/link/direct_ring.h"
#include "host/link/doorbell.h"
#include "host/link/frames.h"
#include "host/objhost/message_buffer.h"
#include "runtime/types.h"

namespace zemra::objhost {

// A Direct frame from the kernel; fd (its memory file, or -1) is closed here.
void TakeDirect(const link::DirectWords& words, int fd);

// Sender: the message written into the ring to `target` (kKernelOk), or nullopt when the
// kernel's road must carry it (no ring, a closed or bad ring, no room, a lifecycle selector,
// a message too large).
std::optional<int32_t> SendDirect(OID target, int32_t selector, const void* message, uint32_t size);
// Sender: one record (a Send, or a Call with its words) into the ring to `target`, its bell
// rung; false when the kernel's road must carry it (SendDirect says when).
bool WriteRecord(OID target, int32_t selector, const link::DirectCallWords* call,
                 std::span<const uint8_t> bytes);
// The doorbell of an object this one writes to, or null.
link::Doorbell* BellOf(OID peer);
// This host's status page (null before the kernel sent one) and its object's OID as the
// page's frame named it.
link::DirectStatus* OwnStatus();
OID OwnOid();

// The kernel holds the run (ends_page.h): no record starts here without the step's token.
bool RunHeld();

// Sender: the pair number a message to `target` on the kernel's road carries (0 while no ring
// leads there), and that the kernel took the message that carried `pairSeq`.
uint32_t PairSeqFor(OID target);
void PairSeqTaken(OID target, uint32_t pairSeq);

// Receiver: what waits to run, looked at as AlsoWaitFor while the host waits on its link.
class Inbound final : public link::AlsoWaitFor {
 public:
  // Something may run now (a frame the kernel handed over, or a record).
  bool Ready() override;
  link::PeerRun WritersRun() override;
  void Arm() override;
  void Disarm() override;

  // Takes what runs next: a frame from the kernel (a Deliver, or a Direct Skipped, which has
  // nothing to run) into *frame, or a record's words into *record and its message into
  // *message, straight from its ring. None when nothing may run.
  enum class Next { None, Frame, Record };
  Next Take(std::vector<uint8_t>* frame, link::DirectRecordWords* record, OID* sender,
            MessageBuffer* message);
  // The record taken last, from `sender`, has ended: its tap record goes out (direct_tap.h).
  // A kernel that waits to hear of the end is woken by the host that ends the last record over
  // all hosts (ends_page.h); while another record may run at once, its end is counted with
  // theirs, when Take next finds no record to take or after a bounded run of them.
  void RecordEnded(const link::DirectRecordWords& record, OID sender);
  // Counts the ends RecordEnded left to count, for a host that takes nothing more (unloads).
  void CountEnded();
};

// Virtual time: takes the record numbered `pairSeq` out of the ring from `peer`, and with it
// any older ones left there (the kernel turned them away); false when that ring has no such
// record next. The held count is lowered at once: the kernel gave the turn, and knows.
bool TakeNumbered(OID peer, uint32_t pairSeq, link::DirectRecord* record);

Inbound& TheInbound();

}  // namespace zemra::objhost
