// The pulse image (pulse_protocol.h): one image plays the subject or an observer, whichever
// the messages it gets ask for. Each side asks the kernel what the data path of a connection
// asks on every cycle: the observer the true sender of a notify, the region's size, its
// mapping (once); the subject the true sender of each ready.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kernel/test_images/pulse_protocol.h"
#include "runtime/entry_rows.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace {

// Plays either end of a notify/ready cycle. A set-up command stores the observers and makes the
// shared region, and a start command sends the first round. Each observer checks a notify, maps
// the region, reads a word from it and sends a ready back. The last ready of a round makes the
// subject send the next, so no timer or loop drives the rounds. The globals carry this state
// between messages, so set-up has to come before start.
class Pulse : public OObject {};
Pulse pulseObject;

OID ownOid = kNoOID;
ORegionHandle region = 0;
std::vector<OID> observers;
uint32_t roundsLeft = 0;
uint32_t round = 0;
uint32_t readyLeft = 0;

const void* mappedBase = nullptr;
ORegionHandle mappedHandle = 0;

void SendRound() {
  ++round;
  // Set before the sends, since ReadyEntry drops a ready that finds this count at zero.
  readyLeft = static_cast<uint32_t>(observers.size());
  const pulse::Notify notify{
      pulse::kPulseNotify, ownOid, pulse::kReadySelector, round, region, 0, 64, {}};
  uint8_t bytes[sizeof notify];
  StoreLayout(bytes, notify);
  for (OID observer : observers) Send(observer, pulse::kNotifySelector, bytes, sizeof bytes);
}

void Command(const void* message) {
  const uint32_t type = ReadWord(message, 0);
  if (type == pulse::kPulseSetUp) {
    const uint32_t count = ReadWord(message, 1);
    // Answers 0 when the region exists, 1 for a count above kMaxObservers (the old observers then
    // stay), 2 when no region could be made.
    uint32_t answer = 1;
    if (count <= pulse::kMaxObservers) {
      observers.clear();
      for (uint32_t i = 0; i < count; ++i) observers.push_back(ReadWord(message, 2 + i));
      GetOwnOID(&ownOid);
      void* base = nullptr;
      // A repeated set-up keeps the region it already has. The fill makes its words non-zero,
      // which NotifyEntry tests.
      if (region == 0 && NewSharedMemoryRegion(pulse::kRegionBytes, 2, &region, &base) == 0) {
        std::memset(base, 0x5a, pulse::kRegionBytes);
        AllowToAttachMemoryRegion(region, 1, 0, 0);
      }
      answer = region != 0 ? 0 : 2;
    }
    Reply(&answer, sizeof answer);
  } else if (type == pulse::kPulseStart) {
    roundsLeft = ReadWord(message, 1);
    round = 0;
    if (roundsLeft > 0 && !observers.empty()) {
      --roundsLeft;
      SendRound();
    }
  }
}

void NotifyEntry(const void* message) {
  const auto notify = LoadLayout<pulse::Notify>(message);
  OID sender = kNoOID;
  if (notify.type != pulse::kPulseNotify || GetMessageSender(&sender) != 0 ||
      sender != notify.subject) {
    return;
  }
  uint32_t size = 0;
  // Added in 64 bits, so that offset 0xffffffff with size 64 cannot wrap round to 63 and pass.
  if (GetRegionSize(notify.handle, &size) != 0 || uint64_t{notify.offset} + notify.size > size) {
    return;
  }
  // Attaches only when the handle changes, so later rounds reuse the mapping.
  if (mappedHandle != notify.handle) {
    void* base = nullptr;
    if (AttachMemoryRegion(notify.handle, 1, &base) != 0) return;
    mappedBase = base;
    mappedHandle = notify.handle;
  }
  const pulse::Ready ready{
      pulse::kPulseReady,
      ownOid,
      notify.round,
      ReadWord(static_cast<const uint8_t*>(mappedBase) + notify.offset, 0) != 0 ? notify.handle : 0,
      {}};
  uint8_t bytes[sizeof ready];
  StoreLayout(bytes, ready);
  Send(sender, notify.readySelector, bytes, sizeof bytes);
}

void ReadyEntry(const void* message) {
  const auto ready = LoadLayout<pulse::Ready>(message);
  OID sender = kNoOID;
  if (ready.type != pulse::kPulseReady || GetMessageSender(&sender) != 0 || ready.round != round ||
      readyLeft == 0) {
    return;
  }
  // With 2 observers and 3 rounds, start leaves roundsLeft at 2; the second ready of round 1
  // lowers it to 1 and sends round 2.
  if (--readyLeft == 0 && roundsLeft > 0) {
    --roundsLeft;
    SendRound();
  }
}

// Fills ownOid while the image loads, because an observer gets no set-up yet names itself in its
// ready.
struct OwnOid {
  OwnOid() { GetOwnOID(&ownOid); }
} ownOidAtLoad;

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<pulseObject, ODestroy::kLocal>(),
              {{pulse::kCommandSelector, &MessageEntry<&Command>},
               {pulse::kNotifySelector, &MessageEntry<&NotifyEntry>},
               {pulse::kReadySelector, &MessageEntry<&ReadyEntry>}})};

}  // namespace
