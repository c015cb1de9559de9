// The object host's side of the kernel interface: the call table that it writes into the
// image's link area, each slot turned into a Request to the kernel (or answered here when it
// concerns only this process: page size, heap, the return to the dispatch point).
//
// Single-threaded, like the image. ExitEntry and FinishStartup jump back to the dispatch
// points that main() arms with ArmEntry() / ArmStartup().
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>

#include "host/link/channel.h"
#include "runtime/entry_table.h"

namespace zemra::objhost {

enum class Phase { Loading, Startup, Idle, InEntry };

struct HostState {
  std::unique_ptr<link::Channel> channel;
  Phase phase = Phase::Loading;
  sigjmp_buf startupPoint;
  sigjmp_buf entryPoint;
  const OEntryPoint* table = nullptr;
  int32_t tableCount = 0;
  uint32_t heapUnit = 64 * 1024;
};

HostState& State();

// Sends a Request and waits for its Response. Exits the process when the kernel is gone.
struct Answer {
  int32_t result = 0;
  uint32_t args[6] = {};
  std::vector<uint8_t> payload;
  int fd = -1;
};
Answer Ask(uint32_t op, std::initializer_list<uint32_t> args, const void* payload = nullptr,
           uint32_t size = 0);

// Tells the kernel that the delivered message has ended.
void SendEntryDone();

}  // namespace zemra::objhost
