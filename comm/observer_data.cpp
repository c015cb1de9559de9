// OObserver: the data path. NotifyHandler records what a notify message names; SendReady
// gives back what nobody here holds any more.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>

#include "comm/observer.h"
#include "comm/true_sender.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"

// Turns notify messages into counted local regions and gives them back later in ready messages.
// NotifyHandler checks type and sender, then one handler per message format maps or copies the
// entries, fills the caller's record and hands the regions to dataManager. The signal methods end
// in SendReady, which takes the released entries of one subject out of dataManager, drops their
// reference and sends what the subject needs to get its memory back. An entry that cannot be
// mapped still travels this path, as a region without storage, so the subject gets it back too.
RCRegion* OObserver::MapEntry(ORegionHandle handle, uint32_t offset, uint32_t size) {
  uint32_t regionSize = 0;
  // The end of the range is computed in 64 bits: offset 0xfffffff0 with size 0x20 would wrap to
  // 0x10 in 32 bits and pass. In a region of 64 bytes, 60 + 8 = 68 is refused.
  int32_t error = GetRegionSize(handle, &regionSize);
  // A range outside the region could not be read through any attach of it.
  if (error == kKernelOk && uint64_t{offset} + size > regionSize) error = kKernelBadArgument;
  void* base = nullptr;
  if (error != kKernelOk) {
    SHManager::ReportAttachFailure(handle, error);
  } else if (shManager.GetBaseAddress(handle, &base) != StatusOk) {
    base = nullptr;  // its lines are written
  }
  // Without a mapping the region describes no memory; it only carries the entry back.
  if (base == nullptr) return new RCRegion(handle, offset, nullptr, 0);
  return new RCRegion(handle, offset, static_cast<uint8_t*>(base) + offset, size);
}

void OObserver::HandleRegionNotify(const void* message, ONotifyRecord& event) {
  const auto notify = LoadLayout<ORegionNotifyMessage>(message);
  event.subject = notify.subject;
  event.protocol = ProtocolRegion;
  // The count comes from the message and bounds the index into two fixed arrays, so it is clamped
  // before use.
  event.dataCount = std::clamp<int32_t>(notify.dataCount, 0, kMaxNotifyEntries);
  event.notifyCount = notify.numOfUnits;
  for (int32_t i = 0; i < kMaxNotifyEntries; ++i) {
    event.data[i] = nullptr;
    if (i >= event.dataCount) continue;
    const ORegionEntry& entry = notify.entries[i];
    RCRegion* region = MapEntry(entry.handle, entry.offset, entry.size);
    // Added even when the mapping failed, so that SendReady returns the subject's reference; only
    // the slot in the event stays null.
    dataManager.Add(notify.subject, region, entry.subjectRegion);
    if (region->HasStorage()) event.data[i] = region;
  }
}

void OObserver::HandleNotifyV10(const void* message, ONotifyRecord& event) {
  const auto notify = LoadLayout<ONotifyMessage>(message);
  event.subject = notify.subject;
  event.protocol = ProtocolV10;
  event.notifyCount = 1;
  event.dataCount = std::clamp<int32_t>(notify.dataCount, 0, kMaxNotifyEntries);
  const uint64_t limit =
      static_cast<uint64_t>(std::clamp<int32_t>(notify.usedBytes, 0, kNotifyDataAreaSize));
  // 64 bits wide, so adding an entry's stated size, which may be anything up to 0xffffffff, cannot
  // wrap round and slip under the limit.
  uint64_t position = 0;
  bool walking = true;
  for (int32_t i = 0; i < kMaxNotifyEntries; ++i) {
    event.data[i] = nullptr;
    if (i >= event.dataCount || !walking) continue;
    const uint8_t* entry = notify.data + position;
    const uint32_t kind = position + 4 <= limit ? ReadWord(entry, 0) : 0;
    if (kind == RegionData && position + kRegionDataEntrySize <= limit) {
      RCRegion* region = MapEntry(ReadWord(entry, 1), ReadWord(entry, 2), 0);
      dataManager.Add(notify.subject, region, 0);
      if (region->HasStorage()) event.data[i] = region;
      position += kRegionDataEntrySize;
    } else if (kind == InlineData && position + kInlineDataHeadSize <= limit &&
               position + kInlineDataHeadSize + ReadWord(entry, 1) <= limit) {
      const uint32_t size = ReadWord(entry, 1);
      auto* region = new RCRegion(size);
      // No copy into a region without storage: the slot stays null.
      if (region != nullptr && !region->HasStorage()) {
        region->DropRef();
        region = nullptr;
      }
      if (region != nullptr) {
        if (size > 0) std::memcpy(region->Base(), entry + kInlineDataHeadSize, size);
        dataManager.Add(notify.subject, region, 0);
        event.data[i] = region;
      }
      // Moves on even when there was no storage for the copy, since the next entry starts there
      // all the same. An 8-byte head and 5 bytes of data put it at byte 13, so entries need not be
      // word-aligned.
      position += kInlineDataHeadSize + size;
    } else {
      walking = false;  // an entry that cannot be read ends the walk
    }
  }
}

OStatus OObserver::NotifyHandler(const void* message, ONotifyRecord& event) {
  const uint32_t type = ReadWord(message, 0);
  if (type != MsgNotify && type != MsgNotifyV10) {
    std::cout << "Error ! OObserver" << notifyEntry << "::NotifyHandler()" << std::endl;
    std::cout << "\tWrong type of message[" << type << "]" << std::endl;
    return StatusWrongMessage;
  }
  // A notify message that names a subject other than its sender would make this object map
  // and later hand back memory on someone else's behalf.
  const auto subject = LoadLayout<OEntryAddress>(static_cast<const uint8_t*>(message) + 4);
  if (!NamedSenderIsTrueSender(message, subject.oid)) {
    std::cout << "Error ! OObserver" << notifyEntry << "::NotifyHandler()" << std::endl;
    std::cout << "\tNotify from unknown subject " << subject << std::endl;
    return StatusUnavailable;
  }
  if (type == MsgNotify)
    HandleRegionNotify(message, event);
  else
    HandleNotifyV10(message, event);
  return StatusOk;
}

OStatus OObserver::SendReady(uint32_t command, const OSubjectInfo& info) {
  dataManager.Rewind();
  const void* bytes;
  uint32_t length;
  // Both buffers live outside the branches because bytes points into one of them until Send is
  // done.
  uint8_t regionBytes[sizeof readyMessage];
  uint8_t v10Bytes[sizeof readyMessageV10];
  uint32_t n = 0;
  if (info.protocol == ProtocolRegion) {
    while (n < kMaxNotifyEntries) {
      ODataEntry entry = dataManager.ExtractReleased(info.subject);
      if (entry.region == nullptr) break;
      entry.region->DropRef();
      readyMessage.subjectRegion[n++] = entry.subjectRegion;
    }
    readyMessage.command = command;
    // Set before Length() is asked, as the length goes by this count. A message with no references
    // is still sent, because it carries the command.
    readyMessage.dataCount = n;
    StoreLayout(regionBytes, readyMessage);
    bytes = regionBytes;
    length = readyMessage.Length();
  } else {
    while (n < kMaxNotifyEntries) {
      ODataEntry entry = dataManager.ExtractReleased(info.subject);
      if (entry.region == nullptr) break;
      // Inline data was copied here; the subject has nothing to unlock for it.
      if (!entry.region->IsAllocatedUnit())
        readyMessageV10.unlock[n++] = {entry.region->Handle(), entry.region->Offset()};
      // Dropped last, because handle and offset are read from the region itself, which this call
      // may free. Inline entries are dropped without raising n, so one message can release more
      // than kMaxNotifyEntries entries.
      entry.region->DropRef();
    }
    readyMessageV10.command = command;
    readyMessageV10.dataCount = n;
    StoreLayout(v10Bytes, readyMessageV10);
    bytes = v10Bytes;
    length = readyMessageV10.Length();
  }
  const int32_t result = Send(info.subject.oid, info.subject.selector, bytes, length);
  if (result != 0) {
    std::cout << "Error ! OObserver" << notifyEntry << "::SendReady()" << std::endl;
    std::cout << "\tSending Ready failed. sError = " << result << std::endl;
    return StatusSendFailed;
  }
  return StatusOk;
}

// StatusOk says only that there was a subject to signal. The result of each send is not passed on
// here, while SignalOne returns it.
OStatus OObserver::SignalAll(uint32_t command) {
  if (subjects.empty()) return StatusFailed;
  for (const OSubjectInfo& info : subjects) SendReady(command, info);
  return StatusOk;
}

OStatus OObserver::SignalOne(uint32_t command, const OEntryAddress& subject) {
  auto it = findSubject(subject);
  if (it == subjects.end()) return StatusFailed;
  return SendReady(command, *it);
}

OStatus OObserver::SignalReady() {
  return SignalAll(ReadySignal);
}
OStatus OObserver::SignalNotReady() {
  return SignalAll(NotReadySignal);
}
OStatus OObserver::SignalReady(const OEntryAddress& subject) {
  return SignalOne(ReadySignal, subject);
}
OStatus OObserver::SignalNotReady(const OEntryAddress& subject) {
  return SignalOne(NotReadySignal, subject);
}
