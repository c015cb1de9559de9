// OSubject: the data path. SetData buffers regions per observer, DeliverToObservers closes
// the cycle's unit and sends what a ready observer may receive, ReadyHandler takes readiness
// and the returned regions back.
#include <algorithm>
#include <iostream>

#include "comm/protocol.h"
#include "comm/shm_ptr.h"
#include "comm/subject.h"
#include "comm/true_sender.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"

namespace {

// Moves regions from the application to each observer and back. A record's buffer is a flat array
// in which closed units end in a marker and the unit still being filled comes last. SetData
// appends to that open unit, and DeliverToObservers closes it and tries to send. A ready message
// can also start a send, and it returns regions sent earlier. One reference follows each entry
// from the buffer to sentRegions or lockedRegions and is dropped when the observer returns it.
void WriteSetDataLine(const OEntryAddress& observer) {
  std::cout << "\tSetData(" << observer << ")" << std::endl;
}

}  // namespace

// Stores the region in one observer's buffer, first making room by dropping the oldest data when
// it is full. The new region is stored even when the status reports a loss, so an error here
// speaks of older data.
OStatus OSubject::SetDataFor(OObserverInfo& info, RCRegion* region) {
  // An observer that said it is not ready gets nothing buffered, and that is no error.
  if (info.readyState < 0) return StatusOk;
  // Data is taken only in the cycle where the counter has reached skip: with skip 2, in one cycle
  // out of three.
  if (info.skipCounter != info.skip) return StatusOk;
  OStatus status = StatusOk;
  // The last word is kept free so that DeliverTo can always add the end marker.
  if (info.unitCount >= info.maxUnits || info.entryCount >= info.capacity - 1) {
    // How bad the loss is depends on the units waiting: below minUnits the observer could not have
    // been sent them yet, below maxUnits it was still owed more room. At maxUnits the oldest unit
    // makes way silently with StatusOk.
    if (info.unitCount < info.minUnits) {
      std::cout << "Fatal Error: Data thrown away before reaching minimum size." << std::endl;
      WriteSetDataLine(info.observer);
      status = StatusNotDelivered;
    } else if (info.unitCount < info.maxUnits) {
      std::cout << "Error: Data is thrown away before reaching maximum size." << std::endl;
      WriteSetDataLine(info.observer);
      status = StatusDataLost;
    }
    uint32_t dropped = 0;
    // No unit is closed yet, so only the oldest item of the open unit goes. Otherwise the whole
    // oldest unit goes with its marker: from A, B, marker, two items are dropped and three words
    // shifted out.
    if (info.unitCount == 0) {
      if (info.entryCount > 0) {
        info.entries[0]->DropRef();
        ShiftOut(info, 1, 0);
        dropped = 1;
      }
    } else {
      while (info.entries[dropped] != unitEndMarker) info.entries[dropped++]->DropRef();
      ShiftOut(info, dropped + 1, 1);
    }
    // For the platform's statistics only: what the kernel answers changes nothing here.
    if (dropped > 0) {
      ReportDroppedItems(readyEntry.selector, info.observer.oid, info.observer.selector, dropped);
    }
  }
  info.entries[info.entryCount++] = region;
  // This reference belongs to the buffer entry; the caller keeps its own.
  region->AddRef();
  return status;
}

// Moves words only and drops no reference. Callers must have dropped them or passed them on to
// sentRegions or lockedRegions first. The target lies before the source, so the forward copy is
// right for overlapping ranges.
void OSubject::ShiftOut(OObserverInfo& info, uint32_t words, uint32_t units) {
  RCRegion** entries = info.entries.get();
  std::copy(entries + words, entries + info.entryCount, entries);
  info.entryCount -= words;
  info.unitCount -= units;
}

OStatus OSubject::SetData(RCRegion* region) {
  // Nothing to store: no observer may be handed a region that is not there.
  if (region == nullptr || !region->HasStorage()) return StatusInvalidArgument;
  OStatus last = StatusOk;
  for (OObserverInfo* info : observers) {
    OStatus status = SetDataFor(*info, region);
    // One observer's loss does not stop the others from getting the region; of several errors, the
    // last is returned.
    if (status != StatusOk) last = status;
  }
  return last;
}

// The lookup comes first, so an unknown observer is written to the output even when the region is
// null too.
OStatus OSubject::SetData(const OEntryAddress& observer, RCRegion* region) {
  auto it = findObserver(observer);
  if (it == observers.end() || region == nullptr || !region->HasStorage())
    return StatusInvalidArgument;
  return SetDataFor(**it, region);
}

OStatus OSubject::SetData(const OShmPtrBase& data) {
  // An empty pointer gives a null region, which the overload for regions refuses.
  return SetData(data.Region());
}

OStatus OSubject::SetData(const OEntryAddress& observer, const OShmPtrBase& data) {
  return SetData(observer, data.Region());
}

// Copies the bytes into a new unit and buffers that. The local pointer drops its reference on
// return, so the unit lives on only through the buffers that took it.
OStatus OSubject::SetData(const void* data, uint32_t size) {
  OShmPtr<char> copy;
  if (copy.Allocate(size) != StatusOk) return StatusUnavailable;
  // With size 0 data is never read, so it may be null.
  if (size > 0) std::copy_n(static_cast<const uint8_t*>(data), size, copy.Region()->Base());
  return SetData(copy.Region());
}

OStatus OSubject::SetData(const OEntryAddress& observer, const void* data, uint32_t size) {
  // Looked up before the allocation, so an unknown observer costs no storage.
  auto it = findObserver(observer);
  if (it == observers.end()) return StatusInvalidArgument;
  OShmPtr<char> copy;
  if (copy.Allocate(size) != StatusOk) return StatusUnavailable;
  if (size > 0) std::copy_n(static_cast<const uint8_t*>(data), size, copy.Region()->Base());
  return SetDataFor(**it, copy.Region());
}

OStatus OSubject::DeliverTo(OObserverInfo& info) {
  // Steps once per delivery, also when nothing is buffered. With skip 2 it runs 0, 1, 2 and back
  // to 0.
  if (info.skipCounter < info.skip)
    ++info.skipCounter;
  else
    info.skipCounter = 0;
  // No data came in since the last marker, as in a skipped cycle. Closing here would make an empty
  // unit that counts towards minUnits and maxUnits.
  if (info.entryCount == 0 || info.entries[info.entryCount - 1] == unitEndMarker) return StatusOk;
  info.entries[info.entryCount++] = unitEndMarker;
  ++info.unitCount;
  return SendNotify(info);
}

OStatus OSubject::DeliverToObservers() {
  OStatus last = StatusOk;
  for (OObserverInfo* info : observers) {
    OStatus status = DeliverTo(*info);
    if (status != StatusOk) last = status;
  }
  return last;
}

OStatus OSubject::DeliverToObserver(const OEntryAddress& observer) {
  auto it = findObserver(observer);
  if (it == observers.end()) return StatusInvalidArgument;
  return DeliverTo(**it);
}

// Reached both when a unit is closed and when a ready signal arrives, so whichever condition is
// met last starts the send.
OStatus OSubject::SendNotify(OObserverInfo& info) {
  if (info.readyState <= 0 || info.unitCount < info.minUnits || info.entryCount == 0)
    return StatusOk;
  return info.protocol == ProtocolRegion ? SendRegionNotify(info) : SendNotifyV10(info);
}

// Tokens run through the whole 32-bit range and step over 0 when they wrap, since TakeBackRegions
// refuses 0.
uint32_t OSubject::NextToken() {
  if (++lastToken == 0) ++lastToken;  // 0 is never a valid reference
  return lastToken;
}

// Packs whole units from the front of the buffer into the one message shared by all observers,
// which is why its counts are cleared first. Each item gets a token by which the observer returns
// it.
OStatus OSubject::SendRegionNotify(OObserverInfo& info) {
  regionNotifyMessage.dataCount = 0;
  regionNotifyMessage.numOfUnits = 0;
  uint32_t words = 0;
  uint32_t units = 0;
  while (units < info.unitCount) {
    uint32_t items = 0;
    while (info.entries[words + items] != unitEndMarker) ++items;
    // A unit is never split: one that would take the message past kMaxNotifyEntries stays in the
    // buffer, and so do those behind it.
    if (regionNotifyMessage.dataCount + items >= kMaxNotifyEntries + 1) break;
    for (uint32_t i = 0; i < items; ++i) {
      RCRegion* region = info.entries[words + i];
      const uint32_t token = NextToken();
      regionNotifyMessage.entries[regionNotifyMessage.dataCount++] = {
          token, region->Handle(), region->Offset(), region->Size()};
      // The buffer's reference passes to this list, so the count does not change.
      info.sentRegions.push_back({token, region});
    }
    ++regionNotifyMessage.numOfUnits;
    // The extra word is the unit's marker.
    words += items + 1;
    ++units;
  }
  if (regionNotifyMessage.dataCount == 0) return StatusOk;
  uint8_t bytes[sizeof regionNotifyMessage];
  StoreLayout(bytes, regionNotifyMessage);
  return FinishNotify(info, bytes, regionNotifyMessage.Length(), words, units);
}

// Same packing as SendRegionNotify, but this format has no tokens: a region is known by its handle
// and offset.
OStatus OSubject::SendNotifyV10(OObserverInfo& info) {
  notifyMessage.Reset();
  uint32_t words = 0;
  uint32_t units = 0;
  while (units < info.unitCount) {
    uint32_t items = 0;
    while (info.entries[words + items] != unitEndMarker) ++items;
    if (static_cast<uint32_t>(notifyMessage.dataCount) + items >= kMaxNotifyEntries + 1) break;
    for (uint32_t i = 0; i < items; ++i) {
      RCRegion* region = info.entries[words + i];
      notifyMessage.SetData({region->Handle(), region->Offset()});
      // The list is shared by all V10 observers, so the owner is needed to tell whose reading
      // holds the region. The pointer stays valid because DestroyRecord removes these entries
      // before deleting the record.
      lockedRegions.push_front({region, &info});
    }
    words += items + 1;
    ++units;
  }
  if (notifyMessage.dataCount == 0) return StatusOk;
  uint8_t bytes[sizeof notifyMessage];
  StoreLayout(bytes, notifyMessage);
  return FinishNotify(info, bytes, notifyMessage.Length(), words, units);
}

OStatus OSubject::FinishNotify(OObserverInfo& info, const void* message, uint32_t length,
                               uint32_t words, uint32_t units) {
  int32_t result = Send(info.observer.oid, info.observer.selector, message, length);
  OStatus status = StatusOk;
  if (result != 0) {
    std::cout << "Error ! OSubject" << readyEntry << "::SendNotify()\n";
    std::cout << "\tSend() failed.[" << result << "]" << std::endl;
    status = StatusFailed;
  }
  ShiftOut(info, words, units);
  // Each ready signal pays for one notify message. Units left over wait for the next signal.
  info.readyState = 0;
  return status;
}

// Empties closed units and the open one alike. Regions already sent are not touched, because the
// observer may still be reading them.
void OSubject::DropBufferedFor(OObserverInfo& info) {
  for (uint32_t i = 0; i < info.entryCount; ++i)
    if (info.entries[i] != unitEndMarker) info.entries[i]->DropRef();
  info.unitCount = 0;
  info.entryCount = 0;
}

OStatus OSubject::DropBuffered() {
  for (OObserverInfo* info : observers) DropBufferedFor(*info);
  return StatusOk;
}

OStatus OSubject::DropBuffered(const OEntryAddress& observer) {
  auto it = findObserver(observer);
  if (it == observers.end()) return StatusInvalidArgument;
  DropBufferedFor(**it);
  return StatusOk;
}

namespace {

// Leaves out the word reserved for the marker: capacity 14 with 3 words used gives 10. A full
// array is caught first, as the unsigned subtraction would wrap.
uint32_t FreeWordsOf(const OObserverInfo& info) {
  return info.entryCount >= info.capacity ? 0 : info.capacity - info.entryCount - 1;
}

}  // namespace

uint32_t OSubject::FreeBufferWords(const OEntryAddress& observer) const {
  auto it = findObserver(observer);
  // An unknown observer gives 0, the same as a full buffer; only the output tells them apart.
  return it == observers.end() ? 0 : FreeWordsOf(**it);
}

uint32_t OSubject::FreeBufferWords() const {
  // Without this, the start value UINT32_MAX would be returned when nobody is registered.
  if (observers.empty()) return 0;
  uint32_t smallest = UINT32_MAX;
  for (const OObserverInfo* info : observers) smallest = std::min(smallest, FreeWordsOf(*info));
  return smallest;
}

uint32_t OSubject::ReadyObserverCount() const {
  return static_cast<uint32_t>(
      std::count_if(observers.begin(), observers.end(),
                    [](const OObserverInfo* i) { return i->readyState > 0; }));
}

// Returns 0 as long as one observer is still waiting. Observers that said not ready do not hold it
// back: states 1, 1, -1 give 2, but 1, 0 gives 0.
uint32_t OSubject::ReadyCountIfNoneWaiting() const {
  for (const OObserverInfo* info : observers)
    if (info->readyState == 0) return 0;
  return ReadyObserverCount();
}

int32_t OSubject::IsObserverReady(const OEntryAddress& observer) const {
  auto it = findObserver(observer);
  return it != observers.end() && (*it)->readyState > 0 ? 1 : 0;
}

int32_t OSubject::GetReadyState(const OEntryAddress& observer) const {
  auto it = findObserver(observer);
  // 0 is also the state of a registered observer that is waiting.
  return it == observers.end() ? 0 : (*it)->readyState;
}

// Checks type and sender, then applies the signal, and last takes back the regions listed in the
// message. Word 1 is the command, words 2 and 3 are the observer's address, and word 4 counts the
// returned items that follow.
OStatus OSubject::ReadyHandler(const void* message) {
  const uint32_t type = ReadWord(message, 0);
  const OEntryAddress sender = LoadLayout<OEntryAddress>(static_cast<const uint8_t*>(message) + 8);
  if (type == MsgReadyV21) {
    std::cout << "OSubject" << readyEntry << "::ReadyHandler()\n";
    std::cout << "\tZarediRada version mismatch ! OObserver" << sender
              << " version 2.1 is connected to OSubject version 2.2." << std::endl;
    return StatusWrongMessage;
  }
  if (type != MsgReady && type != MsgReadyV10) {
    std::cout << "Error ! OSubject" << readyEntry << "::ReadyHandler()" << std::endl;
    std::cout << "\tWrong Message Type [" << type << "]" << std::endl;
    return StatusWrongMessage;
  }
  // A ready message that names an observer other than its true sender comes from an
  // unknown peer: it must not release or send anything on that observer's behalf.
  auto it = observers.end();
  if (NamedSenderIsTrueSender(message, sender.oid))
    it = findObserver(sender);
  else
    ReportNoSuchObserver(sender);
  if (it == observers.end()) {
    std::cout << readyEntry << "Error:Cannot find Observer[" << sender << "] !!" << std::endl;
    return StatusUnavailable;
  }
  OObserverInfo& info = **it;
  const uint32_t command = ReadWord(message, 1);
  if (command == ReadySignal) {
    info.readyState = 1;
    // A failed send is reported by FinishNotify and does not change this handler's result.
    SendNotify(info);
  } else if (command == NotReadySignal) {
    info.readyState = -1;
    // Buffered data is given up at once, and SetDataFor stores nothing more until the next ready
    // signal.
    DropBufferedFor(info);
  }
  // Done for either signal, so an observer that stops reading can still return what it holds. The
  // message type decides how the list is laid out.
  if (type == MsgReady)
    TakeBackRegions(info, message);
  else
    ReadyHandlerV10(info, message);
  return StatusOk;
}

void OSubject::TakeBackRegions(OObserverInfo& info, const void* message) {
  // The count comes from the peer, so it is limited to what the message format can list.
  const uint32_t count = std::min<uint32_t>(ReadWord(message, 4), kMaxNotifyEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t token = ReadWord(message, 5 + i);
    auto sent = std::find_if(info.sentRegions.begin(), info.sentRegions.end(),
                             [token](const OSentRegion& s) { return s.token == token; });
    // Only this observer's own list is searched, so it cannot release another's region. A token
    // repeated in the message fails here the second time, because the first use erased it.
    if (token == 0 || sent == info.sentRegions.end()) {
      std::cout << "ReadyHandler::Recceived invalid returned data." << std::endl;
      continue;
    }
    // Taken out before the erase, which makes sent invalid.
    RCRegion* region = sent->region;
    info.sentRegions.erase(sent);
    region->DropRef();
  }
}

void OSubject::ReadyHandlerV10(OObserverInfo& info, const void* message) {
  const uint32_t count = std::min<uint32_t>(ReadWord(message, 4), kMaxUnlockPairs);
  for (uint32_t i = 0; i < count; ++i) {
    // Pairs follow each other from word 5: pair 0 is in words 5 and 6, pair 1 in words 7 and 8.
    const OUnlockInfo pair{ReadWord(message, 5 + 2 * i), ReadWord(message, 6 + 2 * i)};
    if (pair.IsUnused()) {
      std::cout << "Error ! OSubject" << readyEntry << "::ReadyHandler()" << std::endl;
      std::cout << "\tInvalid unlock information from observer" << std::endl;
      continue;
    }
    // Only what was sent to this observer: another observer's reading must not lose its region.
    auto locked =
        std::find_if(lockedRegions.begin(), lockedRegions.end(), [&](const OLockedRegion& l) {
          return l.owner == &info && l.region->Handle() == pair.handle &&
                 l.region->Offset() == pair.offset;
        });
    if (locked == lockedRegions.end()) {
      std::cout << "Error ! OSubject" << readyEntry << "::ReadyHandlerV10()\n";
      std::cout << "\tUnknow region(" << PointerForm{pair.handle} << ", "
                << PointerForm{pair.offset} << ")" << std::endl;
      continue;
    }
    RCRegion* region = locked->region;
    // Only one entry goes per pair. A region sent twice to this observer has two entries and needs
    // two pairs to be fully released.
    lockedRegions.erase(locked);
    region->DropRef();
  }
}
