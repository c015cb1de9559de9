// The commands that the probe test image understands, so that a test (through the kernel)
// can make an object perform any kernel operation and report what it got. A command goes to
// selector 4; the probe answers with Reply unless the command says otherwise.
//
// Command layout (little-endian words): type kProbeType, op, a0, a1, a2, payload size, then
// the payload bytes. Answer: word 0 the result of the operation, then the op's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace probe {

inline constexpr uint32_t kProbeType = 1000;
inline constexpr int32_t kCommandSelector = 4;
inline constexpr int32_t kTimerSelector = 5;
inline constexpr int32_t kReturningSelector = 6;  // returns instead of ending with ExitEntry
// Prints "ended OID type TYPE from SENDER" (decimal words of the message, the true sender).
inline constexpr int32_t kEndedSelector = 7;
inline constexpr int32_t kTableCount = 8;  // selectors 0 to 7

struct CommandHeader {
  uint32_t type;
  uint32_t op;
  uint32_t a0;
  uint32_t a1;
  uint32_t a2;
  uint32_t payloadSize;
};
static_assert(sizeof(CommandHeader) == 24);
static_assert(offsetof(CommandHeader, op) == 4);
static_assert(offsetof(CommandHeader, a0) == 8);
static_assert(offsetof(CommandHeader, a1) == 12);
static_assert(offsetof(CommandHeader, a2) == 16);
static_assert(offsetof(CommandHeader, payloadSize) == 20);

enum Op : uint32_t {
  kEcho = 1,             // answer: 0, then the whole command as received
  kCall = 2,             // Call(a0, a1, payload) with a reply buffer of a2 bytes: result, reply
  kSend = 3,             // Send(a0, a1, payload and a2 zero bytes more): result
  kSendForReply = 4,     // SendForReply then ReceiveReply into a2 bytes: send result, receive
                         // result, reply
  kNoReply = 5,          // ends the message without a reply
  kReplyTwice = 6,       // replies {0}, then prints the second Reply's result
  kNewRegion = 7,        // region of a0 bytes filled with byte a1: result, handle
  kAllow = 8,            // Allow(a0, mode a1): result
  kAttach = 9,           // Attach(a0, mode a1): result, first word
  kWrite = 10,           // writes word a2 at byte a1 of the mapping of a0: 0
  kRead = 11,            // word at byte a1 of the mapping of a0: 0, word
  kDetach = 12,          // result
  kDelete = 13,          // result
  kCrash = 14,           // writes through a null pointer
  kPrint = 15,           // the payload to the standard output; answer 0
  kConsole = 16,         // the payload through the console trap; answer: result
  kSender = 17,          // result of GetMessageSender, sender
  kFind = 18,            // FindObjectByName(payload): result, oid
  kTail = 19,            // 0, then the 256 bytes behind the end of the command
  kRegionSize = 20,      // result, size
  kExit = 21,            // ExitProgram(a0)
  kTimers = 22,          // a1 timers, a0 ms apart; each sends kEcho to a2 (no reply): result
  kAnswer = 23,          // lifecycle step a0 answers status a1 from now on: 0
  kOwnOid = 24,          // result, own OID
  kPageSize = 25,        // result, page size
  kRepeatCall = 26,      // a1 times Call(a0, command selector, payload) into a2 bytes: result
  kRepeatSend = 27,      // a1 times Send(a0, command selector, payload): result
  kPublish = 28,         // publishes LED a0 (locator: payload) = a1, then power a2: result
  kReadConsole = 29,     // up to a0 bytes through the console read trap: 0, the bytes
  kRepeatAnnounce = 30,  // a1 times SendForReply(a0, command selector, payload), never
                         // received: result, how many succeeded
  kObjectName = 31,      // ObjectName(a0) into a buffer of a1 bytes, whose a1 + 4 bytes start
                         // as 0xaa: result, the a1 + 4 bytes
  kWatchEnds = 32,       // WatchObjectEnds(a0): result
  kSayThenPublish = 33,  // the payload and a line end to the standard output, then
                         // publishes power a0: result
  kRegister = 34,        // RegisterEntryTable(a0, the probe's table): result
  kAnnounce = 35,        // the entry-table-ready trap with word a0 and count a1: result
  kLoadAnswers = 36,     // what GetMessageSender and Reply answered while the image loaded,
                         // outside any entry: 0, sender result, reply result
  kReplyTwiceKept = 37,  // replies {0}, then keeps the second Reply's result for kKept
  kKept = 38,            // 0, the result kReplyTwiceKept kept
  kBounce = 39,          // sends this command on to a0 with a0 and a1 swapped, no reply: two
                         // probes keep each other busy for ever
  kSpin = 40,            // never returns
  kDropped = 41,         // ReportDroppedItems(subject selector 3, observer a0, selector 7,
                         // count a1): result
  kOrdered = 42,         // a1 messages to a0, each a kPrint of "<payload> <i>": every a2-th
                         // (a2 > 0) by SendForReply, its reply never received, the others by
                         // Send: the result of the first that failed, or 0
  kTimedPrints = 43,     // as kTimers, but each timer Sends a kPrint of "<payload> <n>" to a2,
                         // n counting the timers from 1: result
  kPrintQuietly = 44,    // the payload into the standard output's buffer, flushed by nobody
                         // but the host; no answer, nor any other word to the kernel
  kOrderedCalls = 45,    // as kOrdered, but every a2-th by Call (its reply awaited)
  kReplySized = 46,      // replies with the first a0 bytes of the payload, and nothing else
};

inline std::vector<uint8_t> Command(uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                                    const std::vector<uint8_t>& payload = {}) {
  // The size read once, before the allocation, so that the copy is seen to fit what was
  // allocated (read again after it, GCC 12 sees a copy past the end).
  const size_t size = payload.size();
  CommandHeader header{kProbeType, op, a0, a1, a2, static_cast<uint32_t>(size)};
  std::vector<uint8_t> bytes(sizeof header + size);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (size != 0) std::memcpy(bytes.data() + sizeof header, payload.data(), size);
  return bytes;
}

inline std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace probe
