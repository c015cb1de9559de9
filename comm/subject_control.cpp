// OSubject: set-up, the registry, and ControlHandler with the adding and removing of observers.
#include <iostream>
#include <new>

#include "comm/control_messages.h"
#include "comm/protocol.h"
#include "comm/self_call.h"
#include "comm/subject.h"
#include "comm/true_sender.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"

// Keeps the registry of observers and answers the control messages that change it. ControlHandler
// checks the message type, then the sender, lets AddObserver or RemoveObserver act, and sends one
// reply with the resulting status. Records go in at the front of the list, and a search from the
// front therefore meets the newest one first. Set-up values feed the size of each new record's
// buffer, which is why they are frozen while the list is not empty. DestroyRecord is the one way
// out for a record, whether removed singly or with the subject.
OSubject::OSubject() {
  regionNotifyMessage.type = MsgNotify;
  regionNotifyMessage.subject = readyEntry;
  regionNotifyMessage.dataCount = 0;
  regionNotifyMessage.numOfUnits = 0;
  notifyMessage.type = MsgNotifyV10;
  notifyMessage.subject = readyEntry;
  notifyMessage.Reset();
}

OSubject::~OSubject() {
  // DestroyRecord deletes the record but leaves the list alone, so the loop stays valid; the list
  // holds dangling pointers until the clear below.
  for (OObserverInfo* info : observers) DestroyRecord(info);
  observers.clear();
  // Every locked region belongs to a record, so none is left; anything that is, is dropped.
  for (const OLockedRegion& locked : lockedRegions) locked.region->DropRef();
  lockedRegions.clear();
}

OStatus OSubject::RefuseSetUp(const char* operation) const {
  std::cout << "Error ! OSubject" << readyEntry << operation << std::endl;
  std::cout << "\tCannot set entry after connection is established." << std::endl;
  return StatusAlreadyConnected;
}

OStatus OSubject::SetReadyEntry(const OEntryAddress& entry) {
  if (!observers.empty()) return RefuseSetUp("::SetReadyEntry()");
  readyEntry = entry;
  // Both message buffers carry their own copy of the ready entry, which tells observers where to
  // send their ready messages. They must change together with readyEntry.
  regionNotifyMessage.subject = entry;
  notifyMessage.subject = entry;
  return StatusOk;
}

OStatus OSubject::SetBufferSize(uint32_t size) {
  if (!observers.empty()) return RefuseSetUp("::SetBufferSize()");
  bufferSize = size;
  return StatusOk;
}

OStatus OSubject::SetNotifyUnitSize(uint32_t size) {
  if (!observers.empty()) return RefuseSetUp("::SetNotifyUnitSize()");
  notifyUnitSize = size;
  return StatusOk;
}

void OSubject::ReportNoSuchObserver(const OEntryAddress& wanted) const {
  std::cout << "OSubject" << readyEntry << "::findObserver()\n";
  std::cout << "\tNo such observer registered: " << wanted << std::endl;
}

namespace {

// A template so that the const and the non-const findObserver share one search. Without a match it
// returns end().
template <typename List>
auto FindIn(List& observers, const OEntryAddress& entry) {
  auto it = observers.begin();
  for (; it != observers.end(); ++it)
    if ((*it)->observer == entry) break;
  return it;
}

}  // namespace

OSubject::ObserverList::iterator OSubject::findObserver(const OEntryAddress& entry) {
  auto it = FindIn(observers, entry);
  if (it == observers.end()) ReportNoSuchObserver(entry);
  return it;
}

OSubject::ObserverList::const_iterator OSubject::findObserver(const OEntryAddress& entry) const {
  auto it = FindIn(observers, entry);
  if (it == observers.end()) ReportNoSuchObserver(entry);
  return it;
}

OStatus OSubject::ControlHandler(const void* message, OStatus userStatus) {
  const uint32_t type = ReadWord(message, 0);
  if (type == MsgControlV21) {
    std::cout << "OSubject" << readyEntry << "::ControlHandler()\n";
    std::cout << "\tVersion mismatch : libZarediRada 2.1 is obsolete." << std::endl;
    std::cout << "\tPlease use version 2.2 or lator." << std::endl;
    return StatusWrongMessage;
  }
  if (type != MsgControl) {
    std::cout << "Fatal Error ! OSubject" << readyEntry << "::ControlHandler()\n";
    std::cout << "\tWrong Message Type [" << type << "]" << std::endl;
    return StatusWrongMessage;
  }
  const auto control = LoadLayout<ControlMessage>(message);
  const bool isAdd = control.command == ControlAddObserver ||
                     control.command == ControlAddObserverSelf ||
                     control.command == ControlAddObserverV10;
  const bool isRemove = control.command == ControlRemoveObserver ||
                        control.command == ControlRemoveObserverSelf ||
                        control.command == ControlRemoveObserverV10;
  OStatus status = StatusUnknownCommand;
  // The check comes before any change to the registry, so a peer can add or remove only entries of
  // its own object. Unknown commands skip it and keep StatusUnknownCommand.
  if ((isAdd || isRemove) && !NamedSenderIsTrueSender(message, control.observer.oid)) {
    // An observer entry named by someone else: an unknown peer. Nothing changes; an add is
    // refused, a remove counts as done as for any unregistered observer.
    ReportNoSuchObserver(control.observer);
    status = isAdd ? StatusRefused : StatusOk;
  } else if (control.command == ControlAddObserver || control.command == ControlAddObserverSelf) {
    status = AddObserver(message, ProtocolRegion, userStatus);
  } else if (control.command == ControlAddObserverV10) {
    // The older protocol has its own add command, and the record remembers it; SendNotify later
    // picks the message format from that.
    status = AddObserver(message, ProtocolV10, userStatus);
  } else if (isRemove) {
    // All three remove commands end here, because a record is found by its address alone, whatever
    // its protocol.
    status = RemoveObserver(message, userStatus);
  }

  // The reply names ProtocolRegion even to an observer that was added with ControlAddObserverV10.
  const ControlReplyMessage reply{MsgControlReply, static_cast<uint32_t>(status), readyEntry,
                                  ProtocolRegion};
  uint8_t bytes[sizeof reply];
  StoreLayout(bytes, reply);
  int32_t result;
  // The self commands come from a call inside the same object, which has no kernel message to
  // reply to; their answer goes through ReplyToSelf.
  if (control.command == ControlAddObserverSelf || control.command == ControlRemoveObserverSelf)
    result = ReplyToSelf(bytes, sizeof bytes);
  else
    result = Reply(bytes, sizeof bytes);
  if (result != 0) {
    std::cout << "Error ! OSubject" << readyEntry << "::ControlHandler()\n";
    std::cout << "\tReply() failed. sError = " << result << std::endl;
    // The registry was changed before the reply, and a failed reply does not undo it: an observer
    // just added stays registered.
    return StatusReplyFailed;
  }
  return status;
}

// Refuses when the application did, otherwise works out the buffer size, builds the record and
// puts it in the list last. A failure on the way therefore leaves the registry untouched. An
// address already present is not looked for, so adding it again gives a second record.
OStatus OSubject::AddObserver(const void* message, ODataProtocol protocol, OStatus userStatus) {
  if (userStatus != StatusOk) {
    std::cout << "Warning ! OSubject" << readyEntry << "ControlHandler()\n";
    std::cout << "\tUser Method failed. Refusing connection" << std::endl;
    return userStatus;
  }
  const auto control = LoadLayout<ControlMessage>(message);
  uint32_t capacity;
  if (bufferSize != 0) {
    capacity = bufferSize;
  } else if (protocol == ProtocolRegion) {
    // Each unit needs its items plus one word for the end marker: 10 units of 1 item take 10 * (1
    // + 1) = 20 words. Small results are raised to 14.
    capacity = control.maxUnits * (notifyUnitSize + 1);
    if (capacity < 14) capacity = 14;
    // A peer's maxUnits must not ask for memory the object does not have to give; the
    // application's own bufferSize is taken as it is.
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  } else {
    capacity = 14;
  }
  // A smaller array could not hold an item with its marker.
  if (capacity < kMinCapacity) capacity = kMinCapacity;

  // With nothrow, lack of memory becomes a status the peer can be told, not an exception inside
  // the message handler.
  auto* info = new (std::nothrow) OObserverInfo;
  if (info == nullptr) return StatusUnavailable;
  info->entries.reset(new (std::nothrow) RCRegion*[capacity]);
  if (info->entries == nullptr) {
    delete info;
    return StatusUnavailable;
  }
  info->observer = control.observer;
  info->skip = control.skip;
  // A V10 observer gets units one by one, whatever its message asks for.
  info->minUnits = protocol == ProtocolRegion ? control.minUnits : 1;
  info->maxUnits = protocol == ProtocolRegion ? control.maxUnits : 1;
  info->capacity = capacity;
  info->protocol = protocol;
  observers.push_front(info);
  return StatusOk;
}

OStatus OSubject::RemoveObserver(const void* message, OStatus userStatus) {
  if (userStatus != StatusOk) {
    std::cout << "Warning ! OSubject" << readyEntry << "ControlHandler()\n";
    std::cout << "\tUser Method failed. Refusing disconnection" << std::endl;
    return userStatus;
  }
  const auto control = LoadLayout<ControlMessage>(message);
  auto it = findObserver(control.observer);
  // Removing an observer that is not registered counts as done; findObserver has already written
  // its lines.
  if (it == observers.end()) return StatusOk;
  // The iterator still points at the deleted record until the erase, so nothing may search the
  // list between these two lines.
  DestroyRecord(*it);
  observers.erase(it);
  return StatusOk;
}

// A record can hold references in three places: its buffer, sentRegions and the subject's shared
// lockedRegions. All three must be emptied before the delete, and the last also because its
// entries keep a pointer to the record as owner. The caller takes the record out of the observers
// list.
void OSubject::DestroyRecord(OObserverInfo* info) {
  DropBufferedFor(*info);
  for (const OSentRegion& sent : info->sentRegions) sent.region->DropRef();
  info->sentRegions.clear();
  for (auto it = lockedRegions.begin(); it != lockedRegions.end();) {
    if (it->owner == info) {
      it->region->DropRef();
      // erase returns the next element, so the loop steps forward itself only when nothing was
      // erased.
      it = lockedRegions.erase(it);
    } else {
      ++it;
    }
  }
  delete info;
}
