// What the kernel keeps about one object: its process and channel, its phase, the message it
// handles and the ones that wait for it, and what it is blocked on. The kernel owns these;
// nothing outside kernel.cpp sees them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/link/channel.h"
#include "host/kernel/console_router.h"
#include "runtime/types.h"

namespace zemra::kernel {

struct QueuedMessage {
  uint64_t seq;  // arrival order over the whole kernel
  OID sender;
  int32_t selector;
  std::vector<uint8_t> bytes;
  uint64_t replySlot = 0;  // 0: no reply expected
  uint64_t sentNs = 0;
};

// One reply that somebody expects. The waiter is an object, or kKernelOID for the kernel.
struct ReplySlot {
  enum class State { Pending, Replied, Failed };
  OID target;
  OID waiter;
  bool call;  // a Call (waits from the start) rather than a SendForReply handle
  uint32_t capacity;
  State state = State::Pending;
  int32_t error = 0;
  std::vector<uint8_t> data;
};

enum class ObjectPhase { Loading, Ready, Unloading, Dead };

struct ObjectRecord {
  OID oid;
  std::string name;
  bool system;
  pid_t pid = -1;
  int pidFd = -1;
  int outFd = -1;
  std::unique_ptr<link::Channel> channel;
  std::unique_ptr<ConsoleRouter> console;
  ObjectPhase phase = ObjectPhase::Loading;

  bool handling = false;
  QueuedMessage current;
  bool replied = false;
  uint64_t startNs = 0;

  uint64_t blockedOn = 0;  // reply slot of a Call or ReceiveReply in progress
  uint32_t blockedCapacity = 0;

  std::deque<QueuedMessage> queue;
  bool tableRegistered = false;
  std::vector<int32_t> selectors;
  bool exitExpected = false;  // it asked to exit, or was told to unload
  // Where the kernel tells this object of every other object's end, once it asked.
  std::optional<int32_t> endsSelector;
};

}  // namespace zemra::kernel
