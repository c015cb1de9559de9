// The object host's side of the kernel interface: the call table that it writes into the
// image's link area, each slot turned into a Request to the kernel (or answered here when it
// concerns only this process: page size, heap, the return to the dispatch point).
//
// Single-threaded, like the image. ExitEntry and FinishStartup jump back to the dispatch
// points that main() arms with ArmEntry() / ArmStartup().
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "host/link/channel.h"
#include "host/link/ends_page.h"
#include "host/link/frames.h"
#include "host/link/operations.h"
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
  int heldFd = -1;  // the descriptor the kernel handed over for the object, or -1
  // The ends page (host/link/ends_page.h), mapped once start-up is over; null before or
  // when the kernel sent none.
  const link::EndsPage* ends = nullptr;
  // The message being handled, as its Deliver named it (frames.h).
  OID sender = kNoOID;
  bool wantsReply = false;
  bool replied = false;
  // The clock (StartupWords, DeliverWords): read here for a system object, which may read it.
  bool system = false;
  bool clockKnown = false;  // FinishStartup has answered
  bool virtualTime = false;
  uint64_t clockStartNs = 0;  // real time: the kernel's zero on the steady clock
  uint64_t deliveredNs = 0;   // virtual time: the clock of the message being handled
  // This object's timers that the kernel has not delivered yet: never fewer than it holds.
  uint32_t pendingTimers = 0;
  // What the kernel handed over to run, in its order: Delivers (and the Direct frames that say
  // a number was skipped, direct_road.h), each with when it was taken from the link.
  struct Handed {
    std::vector<uint8_t> frame;
    uint64_t stampNs;
    OID sender = kNoOID;  // and its number on the pair (0: none), read once from its words
    uint32_t pairSeq = 0;
  };
  std::deque<Handed> early;
  // The message being handled came by a direct ring: its end is not the kernel's to hear.
  bool direct = false;
  // The kernel said Unload while the host waited for room in its tap (direct_tap.h).
  bool unloadAsked = false;
};

// A plain global, not a function's static: the hot path asks for it many times a message, and
// nothing reaches it before main() (the image is loaded there).
extern HostState hostState;
inline HostState& State() {
  return hostState;
}

// The Response to one operation's Request: the kernel's result, the answer's words in the
// operation's own layout, the payload and a descriptor that came with it (or -1).
template <link::Op op>
struct Answer {
  int32_t result = 0;
  typename link::OpTraits<op>::Answer words{};
  std::vector<uint8_t> payload;
  int fd = -1;
};

struct RawAnswer {
  int32_t result = 0;
  uint32_t words[6] = {};
  std::vector<uint8_t> payload;
  int fd = -1;
};
// Sends a Request and waits for its Response. Exits the process when the kernel is gone.
// beforeWait, when given, runs once the Request is sent, before the wait (to spin for the
// answer where the caller knows it comes soon).
RawAnswer AskRaw(link::Op op, const uint32_t (&words)[6], const void* payload, uint32_t size,
                 const std::function<void()>& beforeWait = {});

template <link::Op op>
Answer<op> Ask(const typename link::OpTraits<op>::Args& args = {}, const void* payload = nullptr,
               uint32_t size = 0, const std::function<void()>& beforeWait = {}) {
  uint32_t words[6];
  link::StoreWords(words, args);
  RawAnswer raw = AskRaw(op, words, payload, size, beforeWait);
  Answer<op> answer;
  answer.result = raw.result;
  answer.words = link::LoadWords<typename link::OpTraits<op>::Answer>(raw.words);
  answer.payload = std::move(raw.payload);
  answer.fd = raw.fd;
  return answer;
}

// Sends a Request as a Tell (frames.h): nothing is waited for. Exits the process when
// the kernel is gone.
void TellRaw(link::Op op, const uint32_t (&words)[6], const void* payload, uint32_t size);

// What the answer to FinishStartup brings: the clock and the ends page (fd, closed here).
void TakeStartupAnswer(const link::StartupWords& clock, int fd);
// A frame the kernel sent while the host waited for something else: a Deliver or a Skipped
// queued to run in order, another Direct frame taken at once (fd closed). False for a frame
// the kernel never sends there.
bool Handed(std::vector<uint8_t> frame, int fd);
// What a Deliver says of the message it brings.
void TakeDeliver(const link::DeliverWords& deliver);

// Sends what Tells are held back (link_table.cpp), as one Batch. Every frame that is not held
// back takes them along by itself; this is for the process's end.
void FlushHeldBack();

// Tells the kernel that the delivered message has ended.
void SendEntryDone();

// The frames sent to the kernel so far, every frame of a Batch counted (the kernel counts them
// alike, host/kernel/core_turns.cpp).
uint32_t FramesSent();

// What the image printed in the entry that ends goes out before the kernel can hear of
// anything after it, and before the next entry runs, which may end the process: a direct
// message's output too, though the kernel never hears of its end. Only streams with output
// pending are flushed: the image's own (through `flush`, its stdio binding's, when it has one;
// null before it is loaded and once it unloads) and the host's standard streams.
void SetImageStreamFlush(void (*flush)());
void EndEntryOutput();

}  // namespace zemra::objhost
