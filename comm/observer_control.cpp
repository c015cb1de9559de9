// OObserver: set-up and ConnectHandler with the add and remove exchanges.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "comm/observer.h"
#include "comm/self_call.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"

OObserver::OObserver() {
  // notifyEntry still has its default value here; SetNotify later writes the real entry into both
  // ready messages.
  readyMessage = OReadyMessage{MsgReady, ReadyUnset, notifyEntry, 0, {}};
  readyMessageV10 = OReadyMessageV10{MsgReadyV10, ReadyUnset, notifyEntry, 0, {}};
  // Value-initialised slots would hold handle 0 and offset 0, which IsUnused does not take for
  // unused.
  std::fill(std::begin(readyMessageV10.unlock), std::end(readyMessageV10.unlock),
            kUnusedUnlockInfo);
}

OObserver::~OObserver() = default;

OStatus OObserver::SetNotify(const OEntryAddress& entry) {
  // Exchange sends notifyEntry when it adds the observer and again when it removes it. A change in
  // between would make the removal name a different entry from the one that was added.
  if (!subjects.empty()) {
    std::cout << "Error ! OObserver" << notifyEntry << "::SetNotify()" << std::endl;
    std::cout << "\tCannot set entry after connection is established.\n";
    return StatusAlreadyConnected;
  }
  notifyEntry = entry;
  readyMessage.observer = entry;
  readyMessageV10.observer = entry;
  return StatusOk;
}

// Compares with the entry the subject gave in its answer, not with the entry the connect order
// named.
OObserver::SubjectList::iterator OObserver::findSubject(const OEntryAddress& entry) {
  return std::find_if(subjects.begin(), subjects.end(),
                      [&](const OSubjectInfo& info) { return info.subject == entry; });
}

OObserver::SubjectList::const_iterator OObserver::findSubject(const OEntryAddress& entry) const {
  return std::find_if(subjects.begin(), subjects.end(),
                      [&](const OSubjectInfo& info) { return info.subject == entry; });
}

bool OObserver::OrderFromServiceManager() const {
  OID sender = kNoOID;
  OID serviceManager = kNoOID;
  if (GetMessageSender(&sender) != 0) return true;
  if (FindObjectByName("OServiceManager", &serviceManager) != 0) return true;
  return sender == serviceManager;
}

OStatus OObserver::ConnectHandler(const void* message, OStatus userStatus) {
  const auto order = LoadLayout<OConnectOrder>(message);
  if (order.type != MsgConnect) {
    std::cout << "Fatal Error ! OObserver" << notifyEntry << "::ConnectHandler()\n";
    std::cout << "\tWrong type of message" << std::endl;
    return StatusWrongMessage;
  }
  if (notifyEntry.oid == kNoOID || notifyEntry.selector == -1) {
    std::cout << "Error ! OObserver" << notifyEntry << "::ConnectHandler()" << std::endl;
    std::cout << "\tNotifyEntry is not set yet." << std::endl;
    return StatusNoSuchEntry;
  }
  // Only the service manager joins and parts connections; an order from anyone else is
  // answered and orders nothing.
  if (OrderFromServiceManager()) {
    if (order.command == CommandConnect) {
      // A userStatus other than StatusOk stops a connect but not a disconnect, which runs whatever
      // userStatus is.
      if (userStatus == StatusOk) AddObserver(message);
    } else if (order.command == CommandDisconnect) {
      // The list holds the entries from the subjects' answers, so a disconnect order has to name
      // that entry. An order that matches none starts no exchange and still gets its reply.
      if (findSubject(order.subject) != subjects.end()) RemoveObserver(message);
    }
  }
  uint8_t reply[sizeof(OStatusReply)];
  // The reply carries userStatus, not the result of the exchange. A failed or refused exchange
  // shows only in the printed lines and in the subject list.
  StoreLayout(reply, OStatusReply{2, userStatus});
  if (Reply(reply, sizeof reply) != 0) {
    std::cout << "Fatal Error ! OObserver" << notifyEntry << "::ConnectHandler()\n";
    std::cout << "\tReply for ServiceManager failed." << std::endl;
    return StatusReplyFailed;
  }
  return StatusOk;
}

// Builds one control message from the order and this observer's settings, delivers it to the
// subject and waits for the answer. The caller's answer is overwritten only on success, so after a
// failure it still holds what the caller put there.
OStatus OObserver::Exchange(const void* orderBytes, uint32_t command, ControlReplyMessage& answer) {
  const auto order = LoadLayout<OConnectOrder>(orderBytes);
  ControlMessage control{MsgControl, command, notifyEntry, skip, minUnits, maxUnits, {}};
  // A longer name than the field holds is cut to 127 characters; the order stays valid.
  const char* name = static_cast<const char*>(orderBytes) + kConnectOrderNameOffset;
  const size_t length = strnlen(name, kConnectionNameSize - 1);
  // connectionName was zeroed above and at most 127 of its 128 bytes are filled, so a NUL always
  // follows the name.
  std::memcpy(control.connectionName, name, length);
  uint8_t bytes[sizeof control];
  StoreLayout(bytes, control);
  uint8_t answerBytes[sizeof answer];
  // The buffer starts with the caller's answer, so bytes that the reply does not write keep those
  // values.
  StoreLayout(answerBytes, answer);

  // The subject's OID picks the path: another object is reached through the kernel, this object
  // through a self call whose record leads to the answer. Both paths fill answerBytes.
  if (order.subject.oid != notifyEntry.oid) {
    OReplyHandle handle;
    int32_t result =
        SendForReply(order.subject.oid, order.subject.selector, bytes, sizeof bytes, &handle);
    if (result != 0) {
      std::cout << "Error ! OObsever" << notifyEntry << "::ConnectHandler()" << std::endl;
      std::cout << "\tSending ControlMessage failed. sError = " << result << std::endl;
      return StatusControlFailed;
    }
    result = ReceiveReply(handle, answerBytes, sizeof answerBytes);
    if (result != 0) {
      std::cout << "Error ! OObsever" << notifyEntry << "::ConnectHandler()" << std::endl;
      std::cout << "\tReceive ControlReplyMessage failed. sError = " << result << std::endl;
      return StatusReceiveFailed;
    }
  } else {
    SelfCallRecord* record = nullptr;
    OStatus result = SendToSelf(order.subject.selector, bytes, sizeof bytes, &record);
    if (result != StatusOk) {
      std::cout << "Error ! OObsever" << notifyEntry << "::ConnectHandler()" << std::endl;
      std::cout << "\tSending ControlMessage myself failed. sError = " << result << std::endl;
      return StatusControlFailed;
    }
    result = ReceiveFromSelf(record, answerBytes, sizeof answerBytes, nullptr);
    if (result != StatusOk) {
      std::cout << "Error ! OObsever" << notifyEntry << "::ConnectHandler()" << std::endl;
      std::cout << "\tReceive ControlReplyMessage from myself failed. sError = " << result
                << std::endl;
      // Among the receive failures, only a buffer that is too small makes this side cancel the
      // call.
      if (result == StatusBufferTooSmall) CancelSelfCall(record);
      return StatusReceiveFailed;
    }
  }
  answer = LoadLayout<ControlReplyMessage>(answerBytes);
  return StatusOk;
}

// Joins the subject named in the order and records it only after the subject has accepted. For
// another object the exchange may run twice: an answer with protocolWord 4 settles it at once,
// while StatusOk with -1 leads to a second exchange with ControlAddObserverV10.
OStatus OObserver::AddObserver(const void* orderBytes) {
  const auto order = LoadLayout<OConnectOrder>(orderBytes);
  ControlReplyMessage answer = PresetControlReply();
  OStatus result;
  if (order.subject.oid == notifyEntry.oid) {
    result = Exchange(orderBytes, ControlAddObserverSelf, answer);
  } else {
    result = Exchange(orderBytes, ControlAddObserver, answer);
    if (result == StatusOk && answer.status == StatusOk && answer.protocolWord == -1)
      result = Exchange(orderBytes, ControlAddObserverV10, answer);
  }
  // Exchange has already printed its lines; nothing was recorded, so there is nothing to undo.
  if (result != StatusOk) return result;
  if (answer.status != StatusOk) {
    std::cout << "Error ! OObserver" << notifyEntry << "::ConnectHandler" << std::endl;
    std::cout << "\tAddObserver refused by Subject. OStatus = " << answer.status << std::endl;
    return StatusRefused;
  }
  // The entry and the protocol both come from the last answer. A protocolWord that is still -1
  // gives ProtocolV10, any other value ProtocolRegion, and RemoveObserver later picks its command
  // by this.
  subjects.push_front({answer.subject, answer.protocolWord == -1 ? ProtocolV10 : ProtocolRegion});
  return StatusOk;
}

// Asks the subject to let go of this observer, then forgets the subject and its data here.
OStatus OObserver::RemoveObserver(const void* orderBytes) {
  const auto order = LoadLayout<OConnectOrder>(orderBytes);
  ControlReplyMessage answer = PresetControlReply();
  OStatus result;
  if (order.subject.oid == notifyEntry.oid) {
    result = Exchange(orderBytes, ControlRemoveObserverSelf, answer);
  } else {
    // The recorded protocol decides the command, so the subject must be in the list. A subject in
    // this object has a command of its own and skips this lookup.
    auto it = findSubject(order.subject);
    if (it == subjects.end()) return StatusFailed;
    if (it->protocol == ProtocolRegion)
      result = Exchange(orderBytes, ControlRemoveObserver, answer);
    else if (it->protocol == ProtocolV10)
      result = Exchange(orderBytes, ControlRemoveObserverV10, answer);
    else
      return StatusFailed;
  }
  // Without an answer the subject and its entries stay recorded, so a later disconnect order can
  // still find them.
  if (result != StatusOk) return result;
  // An abnormal status is printed but does not stop the removal; this side drops the connection
  // anyway and returns the status at the end.
  if (answer.status != StatusOk) {
    std::cout << "Error! OObserver" << notifyEntry << "::ConnectHandler()" << std::endl;
    std::cout << "\tRemoveObserver subject status abnormal." << std::endl;
    std::cout << "\tstatus = " << answer.status << std::endl;
  }
  auto it = findSubject(answer.subject);
  if (it != subjects.end()) subjects.erase(it);
  // References go before mappings, because a region that a live RCRegion still describes stays
  // mapped. A region the application holds with its own AddRef therefore outlives the
  // disconnection.
  dataManager.RemoveSubject(answer.subject);
  shManager.ClearMemoryID();
  return static_cast<OStatus>(answer.status);
}
