/*
 * Keeps a table of service names and their entries, and sends connect orders for the configured
 * pairs whose two names are in it. Initialize loads pairs and pins, and start runs the first pass
 * over what has registered by then. After that, Register and Connect ask for a pass through a
 * timer message, which leads to ConnectionPass and Join. ForgetObject undoes an object's part in
 * the shared state, whether the object asked for it or the kernel reported its end.
 */
#include "host/sysobj/service_manager/service_manager.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "comm/control_messages.h"
#include "comm/protocol.h"
#include "host/link/host_services.h"
#include "host/sysobj/common/held_file.h"
#include "host/sysobj/common/message_sender.h"
#include "host/sysobj/common/object_name.h"
#include "platform/service_manager_proxy.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"

namespace zemra::sysobj {
// Replaces the whole list, and the new pairs start as not joined, whatever the old ones were.
void ServiceManager::SetConnections(std::vector<config::Connection> connections) {
  pairs_.clear();
  for (config::Connection& c : connections) {
    Pair pair;
    pair.connection = std::move(c);
    pairs_.push_back(std::move(pair));
  }
}

// If a name is pinned twice, the later pin in the list wins.
void ServiceManager::SetPins(const std::vector<config::Pin>& pins) {
  pins_.clear();
  for (const config::Pin& pin : pins) pins_[pin.name] = pin.object;
}

OStatus ServiceManager::OnInitialize(const OLifecycleEvent&) {
  const ZemraHostServices* services = HostServices();
  // Asked for before the connection file is read, so the watch is set even if the file then fails.
  if (services != nullptr && services->WatchObjectEnds != nullptr) {
    services->WatchObjectEnds(kServiceObjectEndedSelector);
  }
  Result<std::optional<HeldFile>> held = ReadHeldFile();
  // Three outcomes: an error in reading the held file is passed on as the result, no held file
  // gives the default connections, and a held file is parsed. Read and parse errors thus share the
  // one report below.
  Result<config::ConnectionFile> loaded =
      !held.ok()                ? Result<config::ConnectionFile>(held.error())
      : !held.value().has_value() ? config::DefaultConnectionFile()
                                  : config::ParseConnectionFile(held.value()->text,
                                                                held.value()->name);
  if (!loaded.ok()) {
    std::cout << loaded.error().Text() << std::endl;
    return StatusFailed;
  }
  SetConnections(std::move(loaded.value().connections));
  SetPins(loaded.value().pins);
  return StatusOk;
}

OStatus ServiceManager::OnStart(const OLifecycleEvent&) {
  // Until this is set, Register asks for no pass; the pass below picks up what registered before
  // the start.
  started_ = true;
  ConnectionPass();
  const ZemraHostServices* services = HostServices();
  if (services != nullptr &&
      services->SetTimer(kUnjoinedReportDelayNs, kServiceReportSelector, 0) != 0) {
    std::cout << "no timer for the report of pairs not joined" << std::endl;
  }
  return StatusOk;
}

OStatus ServiceManager::OnStop(const OLifecycleEvent&) {
  started_ = false;
  return StatusOk;
}

// An unknown name gives a default OEntryAddress, whose oid callers compare with kNoOID.
OEntryAddress ServiceManager::Lookup(const std::string& name) const {
  auto it = registrations_.find(name);
  return it == registrations_.end() ? OEntryAddress{} : it->second.entry;
}

OStatus ServiceManager::Register(const void* message, OID sender) {
  auto request = LoadLayout<ORegisterServiceEntryRequest>(message);
  if (request.type != kRegisterServiceEntryType) return StatusWrongMessage;
  size_t length = strnlen(request.name, sizeof request.name);
  // A length equal to the field's size means that no terminator was found, so the longest name
  // taken is one byte shorter than the field.
  if (length == 0 || length == sizeof request.name) return StatusInvalidArgument;
  // An object registers its own entries only.
  if (request.entryOid != sender) return StatusRefused;
  std::string name(request.name, length);
  if (OStatus may = MayRegister(name, sender); may != StatusOk) return may;
  // Overwrites, so a holder that registers its name again replaces its own entry.
  registrations_[name] = {{request.entryOid, request.entrySelector}};
  if (started_) RequestPass();
  return StatusOk;
}

OStatus ServiceManager::MayRegister(const std::string& name, OID sender) {
  std::string refusal;
  auto held = registrations_.find(name);
  auto pin = pins_.find(name);
  // The pin is tested first: it refuses a name that nobody holds yet, and where both reasons apply
  // the pin is the one printed.
  if (pin != pins_.end() && ObjectNameOf(sender) != pin->second) {
    refusal = "pinned to " + pin->second;
  } else if (held != registrations_.end() && held->second.entry.oid != sender) {
    refusal = "held by " + ObjectNameOf(held->second.entry.oid);
  } else {
    return StatusOk;
  }
  // insert reports true just for a new (name, sender) pair, which keeps an object that asks
  // repeatedly from filling the console. The refusal itself is returned each time.
  if (refusalsSaid_.insert({name, sender}).second) {
    std::cout << "service name " << name << " refused to " << ObjectNameOf(sender) << ": "
              << refusal << std::endl;
  }
  return StatusRefused;
}

OStatus ServiceManager::CleanUp(const void* message, OID sender) {
  if (ReadSignedWord(message, 0) != kCleanUpServiceEntriesType) return StatusWrongMessage;
  OID owner = ReadWord(message, 1);
  if (owner != sender) return StatusRefused;
  ForgetObject(owner);
  return StatusOk;
}

// Also clears the refusals already said to this object, so a later refusal under the same OID is
// printed again.
void ServiceManager::ForgetObject(OID oid) {
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    it = it->second.entry.oid == oid ? registrations_.erase(it) : std::next(it);
  }
  for (auto it = refusalsSaid_.begin(); it != refusalsSaid_.end();) {
    it = it->second == oid ? refusalsSaid_.erase(it) : std::next(it);
  }
  for (Pair& pair : pairs_) {
    // Compares the entries recorded at the join, since the registrations are already erased here.
    // The pair then waits for a new registration to complete it.
    if (pair.subjectEntry.oid == oid || pair.observerEntry.oid == oid) pair.joined = false;
  }
}

// Requests made while a pass is pending share its timer: two registrations in a row lead to one
// pass. The flag is set after SetTimer succeeds, so a failed attempt doesn't block the next
// request.
OStatus ServiceManager::RequestPass() {
  if (passPending_) return StatusOk;
  const ZemraHostServices* services = HostServices();
  if (services == nullptr || services->SetTimer(0, kServicePassSelector, 0) != 0) {
    return StatusUnavailable;
  }
  passPending_ = true;
  return StatusOk;
}

void ServiceManager::Join(Pair& pair, const OEntryAddress& subject, const OEntryAddress& observer) {
  const std::string& name = pair.connection.subject;
  // Room for the fixed part, the name and its terminator: with the name at byte 16, "A.S" gives 16
  // + 3 + 1 = 20 bytes.
  std::vector<uint8_t> order(kConnectOrderNameOffset + name.size() + 1, 0);
  StoreLayout(order.data(), OConnectOrder{MsgConnect, CommandConnect, subject});
  std::memcpy(order.data() + kConnectOrderNameOffset, name.c_str(), name.size() + 1);
  OStatusReply reply;  // {2, StatusUndefined} until the observer answers
  int32_t result = Call(observer.oid, observer.selector, order.data(),
                        static_cast<uint32_t>(order.size()), &reply, sizeof reply);
  // The pair stays not joined, so the next pass sends the order again.
  if (result != 0) {
    std::cout << "connect order to " << pair.connection.observer << " failed: kernel error "
              << result << std::endl;
    return;
  }
  // Set once the call itself succeeds; the status in the observer's reply is printed but not
  // tested.
  pair.joined = true;
  pair.subjectEntry = subject;
  pair.observerEntry = observer;
  std::cout << "joined " << pair.connection.observer << " to " << pair.connection.subject
            << " (status " << static_cast<int32_t>(reply.status) << ")" << std::endl;
}

void ServiceManager::ConnectionPass() {
  // Left set, this would make RequestPass return early from then on, and no further pass would be
  // scheduled.
  passPending_ = false;
  for (Pair& pair : pairs_) {
    if (pair.joined) continue;
    OEntryAddress subject = Lookup(pair.connection.subject);
    OEntryAddress observer = Lookup(pair.connection.observer);
    if (subject.oid == kNoOID || observer.oid == kNoOID) continue;
    Join(pair, subject, observer);
  }
}

OStatus ServiceManager::Connect(const void*) {
  return RequestPass();
}

void ServiceManager::PassTimer(const void* message, OID sender) {
  // A message from another object is ignored, even with the timer's type, so clients can't run a
  // pass inside their own request.
  if (sender == kKernelOID && ReadWord(message, 0) == kTimerMessageType) ConnectionPass();
}

void ServiceManager::ReportTimer(const void* message, OID sender) {
  if (sender == kKernelOID && ReadWord(message, 0) == kTimerMessageType) ReportUnjoined();
}

void ServiceManager::ReportUnjoined() const {
  for (const Pair& pair : pairs_) {
    if (pair.joined) continue;
    std::vector<std::string> missing;
    // Subject first, so that missing[0] is the subject when both names are absent.
    for (const std::string* name : {&pair.connection.subject, &pair.connection.observer}) {
      if (Lookup(*name).oid == kNoOID) missing.push_back(*name);
    }
    // Both registered: a failed order was said when it failed, and is tried again.
    if (missing.empty()) continue;
    std::cout << pair.connection.subject << " -> " << pair.connection.observer
              << " not joined: " << missing[0];
    if (missing.size() == 2) std::cout << " and " << missing[1];
    std::cout << " never registered" << std::endl;
  }
}

void ServiceManager::ObjectEnded(const void* message, OID sender) {
  auto ended = LoadLayout<ObjectEndedMessage>(message);
  // Without the sender check, an object could have another's registrations dropped.
  if (sender == kKernelOID && ended.type == kObjectEndedMessageType) ForgetObject(ended.oid);
}

OStatus RefuseDisconnect(const void*) {
  return StatusUnknownCommand;
}

}  // namespace zemra::sysobj
