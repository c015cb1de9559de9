// OSubject: the sending end of connections. Observers add and remove themselves through
// ControlHandler (from the object's control entry); the application then hands over shared
// memory with SetData and closes each delivery cycle with DeliverToObservers. Each observer
// has its own bounded buffer of notify units; the units go out in one notify message only
// after that observer signalled ready, and the regions come back in its ready messages.
//
// The subject holds one reference per region per observer from SetData until the region
// is dropped from a buffer or given back; removing an observer or destroying the subject
// gives back every reference still held for it. Diagnostics go to std::cout.
// Single thread of control; ControlHandler may run nested inside the same object's
// OObserver::ConnectHandler (a same-object call).
#pragma once

#include <cstdint>
#include <list>

#include "comm/data_messages.h"
#include "comm/observer_info.h"
#include "runtime/entry_address.h"
#include "runtime/status.h"

class OShmPtrBase;
class RCRegion;

class OSubject {
 public:
  using ObserverList = std::list<OObserverInfo*>;

  // A peer's maxUnits never makes an entry array longer than this many words.
  static constexpr uint32_t kMaxCapacity = 1u << 16;
  // Nor shorter than room for one item and its marker.
  static constexpr uint32_t kMinCapacity = 2;

  OSubject();
  ~OSubject();
  OSubject(const OSubject&) = delete;
  OSubject& operator=(const OSubject&) = delete;

  // Set-up, allowed only while no observer is registered (else 7 and two lines).
  OStatus SetReadyEntry(const OEntryAddress& entry);
  OStatus SetBufferSize(uint32_t size);
  OStatus SetNotifyUnitSize(uint32_t size);

  // One message from the control entry; userStatus 0 lets an add or remove proceed.
  OStatus ControlHandler(const void* message, OStatus userStatus);

  // The newest record of that observer, or end() after writing two lines.
  ObserverList::iterator findObserver(const OEntryAddress& entry);
  ObserverList::const_iterator findObserver(const OEntryAddress& entry) const;
  uint32_t ObserverCount() const { return static_cast<uint32_t>(observers.size()); }

  // The data path.
  OStatus SetData(RCRegion* region);
  OStatus SetData(const OEntryAddress& observer, RCRegion* region);
  OStatus SetData(const OShmPtrBase& data);
  OStatus SetData(const OEntryAddress& observer, const OShmPtrBase& data);
  OStatus SetData(const void* data, uint32_t size);
  OStatus SetData(const OEntryAddress& observer, const void* data, uint32_t size);
  OStatus DeliverToObservers();
  OStatus DeliverToObserver(const OEntryAddress& observer);
  OStatus DropBuffered();
  OStatus DropBuffered(const OEntryAddress& observer);
  uint32_t FreeBufferWords(const OEntryAddress& observer) const;
  uint32_t FreeBufferWords() const;
  uint32_t ReadyCountIfNoneWaiting() const;
  uint32_t ReadyObserverCount() const;
  int32_t IsObserverReady(const OEntryAddress& observer) const;
  int32_t GetReadyState(const OEntryAddress& observer) const;
  OStatus ReadyHandler(const void* message);

  const OEntryAddress& ReadyEntry() const { return readyEntry; }
  // For inspection: the registry, newest first, and the regions out with V10 observers.
  const ObserverList& Observers() const { return observers; }
  uint32_t LockedRegionCount() const { return static_cast<uint32_t>(lockedRegions.size()); }

 private:
  // A region out with a V10 observer; owner says whose record sent it, so that removing
  // that record can give the reference back.
  struct OLockedRegion {
    RCRegion* region;
    const OObserverInfo* owner;
  };

  OStatus RefuseSetUp(const char* operation) const;
  OStatus AddObserver(const void* message, ODataProtocol protocol, OStatus userStatus);
  OStatus RemoveObserver(const void* message, OStatus userStatus);
  // Gives back every reference the record holds and destroys it.
  void DestroyRecord(OObserverInfo* info);
  void ReportNoSuchObserver(const OEntryAddress& wanted) const;

  OStatus SetDataFor(OObserverInfo& info, RCRegion* region);
  OStatus DeliverTo(OObserverInfo& info);
  OStatus SendNotify(OObserverInfo& info);
  OStatus SendRegionNotify(OObserverInfo& info);
  OStatus SendNotifyV10(OObserverInfo& info);
  // Sends a built notify message, takes the units it carried out of the buffer, and marks
  // the observer waiting again; a failed Send is reported and the units go all the same.
  OStatus FinishNotify(OObserverInfo& info, const void* message, uint32_t length, uint32_t words,
                       uint32_t units);
  // Removes `words` words and `units` units from the front of the buffer.
  static void ShiftOut(OObserverInfo& info, uint32_t words, uint32_t units);
  void DropBufferedFor(OObserverInfo& info);
  void TakeBackRegions(OObserverInfo& info, const void* message);
  void ReadyHandlerV10(OObserverInfo& info, const void* message);
  uint32_t NextToken();

  OEntryAddress readyEntry;
  ObserverList observers;
  ORegionNotifyMessage regionNotifyMessage{};
  uint32_t bufferSize = 0;
  uint32_t notifyUnitSize = 1;
  std::list<OLockedRegion> lockedRegions;
  ONotifyMessage notifyMessage{};
  uint32_t lastToken = 0;
};
