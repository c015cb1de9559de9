// The host kernel: every object in its own object host process, driven from one event loop
// on the calling thread, so that the order of delivery is the kernel's alone. It keeps the
// objects and their names, queues and delivers messages one at a time per object, makes and
// hands out shared memory regions, runs the clock (real or virtual) and the timers of the
// host services, routes each object's console output, and drives the lifecycle.
//
// Use: Load() each image (system objects first), then Run() for the whole lifecycle; or, as
// the tests do, drive the steps and talk to objects with CallObject()/Post(). Not
// thread-safe, except RequestStop(), which a signal handler may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/view_event.h"
#include "runtime/types.h"

namespace zemra::kernel {

class MessageSink;  // message_tap.h
class RunControl;   // run_control.h

inline constexpr uint64_t kDefaultInstantMessageLimit = 1'000'000;
// Long enough for a loaded machine under the sanitizers, short enough to be waited for.
inline constexpr uint64_t kDefaultWatchdogNs = 10'000'000'000;

// A fault to make on purpose, for tests of what survives an object's end at a chosen step:
// when the object of that name asks for the operation (as the table of operations names it:
// "Send", "Call", "AttachMemoryRegion", ...) for the nth time, the kernel ends it instead of
// answering, with one line.
struct FaultPoint {
  std::string object;
  std::string operation;
  uint32_t nth = 1;
};

struct KernelOptions {
  std::string objectHostPath;  // the zemra-objhost executable
  bool virtualTime = false;
  // False: every message takes the kernel's road (core.h, CoreOptions::directRoad).
  bool directRoad = true;
  // Virtual time only: robot seconds per wall second (virtual_pacer.h); 0 as fast as it goes.
  double rate = 0;
  std::string traceFile;  // Chrome trace event JSON of every message, when set
  std::string logDir;     // raw console output per object, <dir>/<name>.log, when set
  // Each object's console lines, "name: text", go here (default: the standard output).
  std::function<void(const std::string& line)> console;
  // Problem lines (crash, nonzero lifecycle status, message without entry) go here
  // (default: the standard error). They are also kept in Problems().
  std::function<void(const std::string& line)> report;
  std::vector<view::ViewSink*> views;  // not owned; fed on the loop
  std::vector<MessageSink*> sinks;     // not owned; every message and reply, on the loop
  std::string consoleInput;            // what the console read trap hands out, byte by byte
  // Virtual time: more messages than this at one instant end the run (objects that keep
  // each other busy would hold the clock still for ever).
  uint64_t instantMessageLimit = kDefaultInstantMessageLimit;
  // Wall time, in either clock, that an object may run without returning: a handler, its
  // start-up (static constructors included) or its unloading. Past it the object is ended
  // (a system object ends the run). 0: no watchdog.
  uint64_t watchdogNs = kDefaultWatchdogNs;
  std::vector<FaultPoint> faults;
  RunControl* control = nullptr;  // pause and step from outside the loop; not owned
};

struct ImageSpec {
  std::string path;
  std::string name;  // the object's name; the image file's stem when empty
  // One of the platform's own objects, booted by zemra: it gets the rights the kernel's list
  // gives its name (host services at least). A user's image gets none, whatever its name.
  bool system = false;
  // A host descriptor the object is given (host services' HeldDescriptor), or -1. The caller
  // keeps it; the object host gets its own copy.
  int heldFd = -1;
};

// One step of an object's life as the kernel saw it, in order.
struct RecordEntry {
  OID oid;
  std::string what;  // "BeginImage", "GetOwnOID", "RegisterEntryTable", "Trap14", ...
  std::vector<int64_t> args;
};

// A lifecycle reply as it came back (or its failure).
struct LifecycleReply {
  std::string object;
  int32_t selector;
  int32_t kernelResult;  // 0 when a reply came
  int32_t type;
  int32_t status;
};

struct CallResult {
  int32_t result;  // kernel error code
  std::vector<uint8_t> reply;
};

struct RunSettings {
  std::optional<uint64_t> durationNs;  // run until interrupted when unset
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Starts the image's object host and runs it to FinishStartup. The object's OID, or none
  // when it could not be started (the reason is reported).
  std::optional<OID> Load(const ImageSpec& image);
  // Load() of each image in order, their object hosts started at once so that process start
  // and linking overlap; each object's start-up is still served in load order, so its lines,
  // names and trace come as they would one by one. Stops after a system image that does not
  // load (the later ones are not loaded). One entry per image tried.
  std::vector<std::optional<OID>> LoadAll(const std::vector<ImageSpec>& images);

  // The whole lifecycle over what is loaded. Returns the run's exit status: 0, or 1 when a
  // problem was reported.
  int Run(const RunSettings& settings);

  // The lifecycle's steps, for callers that drive it themselves. Each returns false when a
  // step failed (and reports it).
  bool InitializeAll();
  bool StartAll();
  void RunFor(uint64_t durationNs);
  bool StopAll();
  bool DestroyAll();
  void UnloadAll();
  // Ends the trace file (KernelOptions::traceFile), once nothing more runs; the destructor
  // does it too. An error when the file did not take every byte.
  Status CloseTrace();

  // A message from the kernel to an object, as a Call: runs the loop until the object
  // replies or fails to.
  CallResult CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                        uint32_t replyCapacity = 256);
  // A message from the kernel, no reply expected; delivered as the loop runs.
  int32_t Post(OID target, int32_t selector, const std::vector<uint8_t>& message);
  // Runs the loop until no object is busy and no message waits.
  void RunUntilIdle();
  // Runs the loop until the object has ended (crashed, exited or unloaded).
  void RunUntilEnded(OID oid);

  void RequestStop();  // async-signal-safe

  std::optional<OID> Find(const std::string& name) const;
  bool Alive(OID oid) const;
  int Pid(OID oid) const;  // -1 when not running
  // The frames heard from the object's host so far, modulo 2^32 (for benchmarks).
  uint32_t FramesHeard(OID oid) const;
  const std::vector<RecordEntry>& Record() const;
  const std::vector<std::string>& Problems() const;
  const std::vector<LifecycleReply>& LifecycleReplies() const;
  uint64_t NowNs() const;
  // Shared memory regions made and not yet deleted, over all objects.
  size_t LiveRegions() const;
  // Every live object, in load order.
  std::vector<OID> Objects() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The object host next to the running executable, else the one of the build tree, else a
// ZEMRA_OBJHOST environment override (checked first).
std::string DefaultObjectHostPath();

}  // namespace zemra::kernel
