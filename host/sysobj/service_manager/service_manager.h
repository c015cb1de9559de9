// The service manager system object ("OServiceManager"). Objects register their entries
// under service names (selector 4) and drop them (selector 5); the service manager joins each
// observer with a subject as the connection file says (one SUBJECT OBSERVER pair of service
// names a line), by sending the observer's connect entry a connect order that names the
// subject's control entry, one order at a time.
//
// It joins every pair whose two names are registered when it is started, and afterwards each
// pair that a later registration completes, or on a connect request (selector 6); those later
// passes run as a message of their own (a timer at once), never inside the request that
// caused them, so that the observer's object is free to take the order.
//
// Once the objects have started (a timer of kUnjoinedReportDelayNs set at its own start: the
// kernel starts every other object right after it, and in virtual time all of them have
// registered by then), it says in one line each pair of the file that is not joined because
// a name never registered. Such a pair is still joined if its names register later.
//
// When an object ends, its registrations are dropped (the kernel tells us).
//
// Only the object that really sent a request (the kernel's sender) may register its own
// entries and drop its own registrations. A service name goes to one object: while a live
// object holds it, another's registration is refused (StatusRefused, one line naming both),
// and a name that the connection file pins to an object is refused to every other object
// (one line naming the pin's object), whichever registers first. Each refusal is said once
// per name and asking object. The connection file is the one zemra handed over opened
// (held_file.h), else the default: the blinker joined with the virtual robot, both names pinned.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/sysobj/config/connection_file.h"
#include "platform/service_manager_proxy.h"
#include "runtime/entry_address.h"
#include "runtime/object.h"

namespace zemra::sysobj {

inline constexpr int32_t kServiceRegisterSelector = OServiceManagerProxy::kRegisterSelector;
inline constexpr int32_t kServiceCleanUpSelector = OServiceManagerProxy::kCleanUpSelector;
inline constexpr int32_t kServiceConnectSelector = OServiceManagerProxy::kConnectSelector;
inline constexpr int32_t kServiceDisconnectSelector = OServiceManagerProxy::kDisconnectSelector;
inline constexpr int32_t kServicePassSelector = 8;         // timer: run a connection pass
inline constexpr int32_t kServiceObjectEndedSelector = 9;  // the kernel: an object ended
inline constexpr int32_t kServiceReportSelector = 10;      // timer: say what never registered
inline constexpr uint64_t kUnjoinedReportDelayNs = 100'000'000;

class ServiceManager : public OObject {
 public:
  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  OStatus Register(const void* message, OID sender);
  OStatus CleanUp(const void* message, OID sender);
  OStatus RequestPass();
  // A connect request (selector 6): a pass soon.
  OStatus Connect(const void* message);
  // The pass timer; only the kernel's counts.
  void PassTimer(const void* message, OID sender);
  // The report timer; only the kernel's counts.
  void ReportTimer(const void* message, OID sender);
  // One line for each pair that is not joined because a name of it is not registered.
  void ReportUnjoined() const;
  // The kernel's word that an object ended.
  void ObjectEnded(const void* message, OID sender);
  // Sends a connect order for every pair whose names are registered and that is not joined.
  void ConnectionPass();
  // An object ended: its registrations go, and its pairs may be joined again.
  void ForgetObject(OID oid);

  void SetConnections(std::vector<config::Connection> connections);
  void SetPins(const std::vector<config::Pin>& pins);
  // The entry registered under a name, or {-1, -1}.
  OEntryAddress Lookup(const std::string& name) const;

 private:
  struct Registration {
    OEntryAddress entry;
  };
  struct Pair {
    config::Connection connection;
    bool joined = false;
    OEntryAddress subjectEntry;  // what the order named when it was joined
    OEntryAddress observerEntry;
  };
  void Join(Pair& pair, const OEntryAddress& subject, const OEntryAddress& observer);
  // StatusOk when sender may have the name, else the refusal, said once.
  OStatus MayRegister(const std::string& name, OID sender);

  std::map<std::string, Registration> registrations_;
  std::map<std::string, std::string> pins_;             // service name -> object name
  std::set<std::pair<std::string, OID>> refusalsSaid_;  // (name, asking object)
  std::vector<Pair> pairs_;
  bool started_ = false;
  bool passPending_ = false;
};

extern ServiceManager serviceManager;

// Parting connections on request (selector 7) is not offered: StatusUnknownCommand. The
// subject's record is found only by the entry that the subject answered with, which a service
// manager never learns.
OStatus RefuseDisconnect(const void* message);

}  // namespace zemra::sysobj
