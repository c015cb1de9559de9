// OObserver: the receiving end of connections. The service manager's connect orders arrive
// through ConnectHandler, which runs the add or remove exchange with the subject (through the
// kernel, or as a same-object call when the subject lives in this object) and answers the
// order. NotifyHandler turns each notify message into local regions in this object's mapping
// of the sender's memory, recorded in dataManager; SignalReady and SignalNotReady give back
// what nobody here holds any more, with the readiness, in one ready message per subject.
//
// Every region entry is checked against the size of the kernel region it names before any
// local region is made for it. An entry that cannot be mapped (unknown region, a range outside
// it, an attach refused) gets the attach-failure lines, a null slot in the event, and a record
// without storage, so that its reference still goes back to the subject with the next ready.
// Diagnostics go to std::cout. Single thread of control.
#pragma once

#include <cstdint>
#include <list>

#include "comm/control_messages.h"
#include "comm/data_manager.h"
#include "comm/data_messages.h"
#include "comm/notify_record.h"
#include "comm/protocol.h"
#include "runtime/entry_address.h"
#include "runtime/status.h"
#include "shm/region_mapping_table.h"

struct OSubjectInfo {
  OEntryAddress subject;  // the subject's ready entry, from its answer
  ODataProtocol protocol;
};

class OObserver {
 public:
  using SubjectList = std::list<OSubjectInfo>;

  OObserver();
  virtual ~OObserver();
  OObserver(const OObserver&) = delete;
  OObserver& operator=(const OObserver&) = delete;

  // Only while no subject is connected (else 7 and two lines).
  OStatus SetNotify(const OEntryAddress& entry);
  // One connect order; userStatus 0 lets a connect proceed. The order is always answered
  // with userStatus unless its type is wrong or the notify entry is not set.
  OStatus ConnectHandler(const void* message, OStatus userStatus);

  SubjectList::iterator findSubject(const OEntryAddress& entry);
  SubjectList::const_iterator findSubject(const OEntryAddress& entry) const;
  uint32_t SubjectCount() const { return static_cast<uint32_t>(subjects.size()); }

  OStatus NotifyHandler(const void* message, ONotifyRecord& event);
  OStatus SignalReady();
  OStatus SignalNotReady();
  OStatus SignalReady(const OEntryAddress& subject);
  OStatus SignalNotReady(const OEntryAddress& subject);
  OStatus SendReady(uint32_t command, const OSubjectInfo& info);

  const OEntryAddress& NotifyEntry() const { return notifyEntry; }
  const SubjectList& Subjects() const { return subjects; }
  const DataManager& Data() const { return dataManager; }

 private:
  OStatus Exchange(const void* order, uint32_t command, ControlReplyMessage& answer);
  OStatus AddObserver(const void* order);
  OStatus RemoveObserver(const void* order);
  bool OrderFromServiceManager() const;
  OStatus SignalAll(uint32_t command);
  OStatus SignalOne(uint32_t command, const OEntryAddress& subject);
  // The local region for data at offset..offset+size of kernel region handle. When that range
  // does not lie inside the region or the region cannot be mapped: the attach-failure lines,
  // and a region without storage (Base() null, size 0) that names handle and offset only.
  RCRegion* MapEntry(ORegionHandle handle, uint32_t offset, uint32_t size);
  void HandleRegionNotify(const void* message, ONotifyRecord& event);
  void HandleNotifyV10(const void* message, ONotifyRecord& event);

  OEntryAddress notifyEntry;
  uint32_t skip = 0;
  uint32_t minUnits = 1;
  uint32_t maxUnits = 1;
  SubjectList subjects;
  // Destroyed in reverse order: the mapping table's face first, then the received regions.
  DataManager dataManager;
  SHManager shManager;
  OReadyMessage readyMessage;
  OReadyMessageV10 readyMessageV10;
};
