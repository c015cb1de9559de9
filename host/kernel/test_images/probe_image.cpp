// The probe: a test image that performs whatever kernel operation a command asks for and
// answers with what it got (see probe_protocol.h). Several objects load it under different
// names. Its lifecycle steps answer {2, 0} unless a command set another status.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "host/kernel/test_images/probe_protocol.h"
#include "host/link/host_services.h"
#include "runtime/entry_rows.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace {

// Each lifecycle step returns its own slot of `answer`: 0 initialize, 1 start, 2 stop, 3 destroy.
// kAnswer changes a slot, so it has to arrive before the step that should return it.
class Probe : public OObject {
 public:
  OStatus OnInitialize(const OLifecycleEvent&) override { return answer[0]; }
  OStatus OnStart(const OLifecycleEvent&) override { return answer[1]; }
  OStatus OnStop(const OLifecycleEvent&) override { return answer[2]; }
  OStatus OnDestroy(const OLifecycleEvent&) override { return answer[3]; }
  OStatus answer[4] = {StatusOk, StatusOk, StatusOk, StatusOk};
};

Probe probeObject;
// The base address of each region this image has made or attached, by handle. Entries are added
// only after the kernel call succeeded and erased after a successful detach or delete, so kRead
// and kWrite refuse a handle whose mapping was given up.
std::map<ORegionHandle, uint8_t*> mapped;

// Made while the image's statics are built, the only time the probe runs outside an entry.
struct LoadAnswers {
  int32_t sender;
  int32_t reply;
  // Nothing can be answered from here, so both results are kept until a kLoadAnswers command asks
  // for them.
  LoadAnswers() {
    OID oid = kNoOID;
    sender = GetMessageSender(&oid);
    uint32_t word = 0;
    reply = Reply(&word, sizeof word);
  }
} loadAnswers;

// The result of the second Reply in the latest kReplyTwiceKept, fetched by kKept; 1 until one has
// run.
int32_t keptReply = 1;

// The one series of timers under way, carried from message to message. A new kTimers or
// kTimedPrints replaces it whole; `left` counts the timer messages still to be handled.
struct TimerPlan {
  uint32_t left = 0;
  uint32_t periodMs = 0;
  OID notify = kNoOID;
  std::string print;  // kTimedPrints: what each timer prints at `notify`; empty: kTimers
} timerPlan;

// Replies with the words, four bytes each, and the tail straight after them: one word and a
// 10-byte tail make 14 bytes, the tail at offset 4. An empty tail is skipped because its data
// pointer may be null.
void Answer(std::vector<uint32_t> words, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> bytes(words.size() * 4 + tail.size());
  for (size_t i = 0; i < words.size(); ++i)
    WriteWord(bytes.data(), static_cast<uint32_t>(i), words[i]);
  if (!tail.empty()) std::memcpy(bytes.data() + words.size() * 4, tail.data(), tail.size());
  Reply(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Carries a signed result in an unsigned word with its bits kept: -1 travels as 0xFFFFFFFF and
// reads as -1 again when cast back.
uint32_t U(int32_t value) {
  return static_cast<uint32_t>(value);
}

// A real fault: the address comes from memory the optimiser cannot see through, and the
// sanitizers' own null check is off so that the fault itself happens.
volatile uintptr_t nullAddress = 0;

__attribute__((no_sanitize("null"), noinline)) void WriteThroughNull() {
  *reinterpret_cast<volatile int*>(nullAddress) = 1;
}

// Runs one command: a header, then payloadSize bytes right behind it. The meaning of a0, a1 and a2
// depends on the op. Most ops answer with a result word first; kNoReply, kBounce, kSpin,
// kPrintQuietly and kExit send no reply at all.
void Perform(const void* delivered) {
  const auto* message = static_cast<const uint8_t*>(delivered);
  auto header = LoadLayout<probe::CommandHeader>(message);
  const uint8_t* payload = message + sizeof header;
  std::vector<uint8_t> bytes(payload, payload + header.payloadSize);
  switch (header.op) {
    case probe::kEcho: {
      std::vector<uint8_t> all(message, message + sizeof header + header.payloadSize);
      return Answer({0}, all);
    }
    case probe::kCall: {
      // Zero-filled and answered at its full a2 bytes whatever the result, so bytes that the call
      // did not fill read as 0.
      std::vector<uint8_t> reply(header.a2, 0);
      int32_t result = Call(header.a0, static_cast<int32_t>(header.a1), bytes.data(),
                            header.payloadSize, reply.data(), header.a2);
      return Answer({U(result)}, reply);
    }
    case probe::kSend:
      // Adds a2 zero bytes, so a small command can ask for a large message: a 10-byte payload with
      // a2 of 1000 sends 1010 bytes.
      bytes.resize(bytes.size() + header.a2, 0);
      return Answer({U(Send(header.a0, static_cast<int32_t>(header.a1), bytes.data(),
                            static_cast<uint32_t>(bytes.size())))});
    case probe::kSendForReply: {
      OReplyHandle handle;
      int32_t sent = SendForReply(header.a0, static_cast<int32_t>(header.a1), bytes.data(),
                                  header.payloadSize, &handle);
      std::vector<uint8_t> reply(header.a2, 0);
      int32_t received = ReceiveReply(handle, reply.data(), header.a2);
      return Answer({U(sent), U(received)}, reply);
    }
    case probe::kNoReply:
      return;
    case probe::kBounce: {
      // The two objects swap places: with a0 = B and a1 = A, B receives a0 = A and a1 = B and
      // sends the next one back to A. Nothing here ends the exchange.
      std::vector<uint8_t> next = probe::Command(probe::kBounce, header.a1, header.a0);
      Send(header.a0, probe::kCommandSelector, next.data(), static_cast<uint32_t>(next.size()));
      return;
    }
    case probe::kSpin:
      // The volatile flag is read on each turn, which keeps the compiler from dropping an
      // otherwise empty loop.
      for (volatile bool spinning = true; spinning;) {
      }
      return;
    case probe::kReplyTwice: {
      Answer({0});
      uint32_t again = 0;
      int32_t second = Reply(&again, sizeof again);
      // Printed, because the first reply has already gone out and cannot carry the result of the
      // second.
      std::cout << "second reply " << second << std::endl;
      return;
    }
    case probe::kNewRegion: {
      ORegionHandle handle = 0;
      void* base = nullptr;
      int32_t result = NewSharedMemoryRegion(header.a0, 2, &handle, &base);
      if (result == 0) {
        // Fills all a0 bytes with the low byte of a1: 0x141 fills with 0x41.
        std::memset(base, static_cast<int>(header.a1), header.a0);
        mapped[handle] = static_cast<uint8_t*>(base);
      }
      return Answer({U(result), handle});
    }
    case probe::kAllow:
      return Answer(
          {U(AllowToAttachMemoryRegion(header.a0, static_cast<int32_t>(header.a1), 0, 0))});
    case probe::kAttach: {
      void* base = nullptr;
      int32_t result = AttachMemoryRegion(header.a0, static_cast<int32_t>(header.a1), &base);
      uint32_t first = 0;
      if (result == 0) {
        mapped[header.a0] = static_cast<uint8_t*>(base);
        // The region's first word, so the asker sees not only that the attach succeeded but what
        // the memory holds.
        first = ReadWord(base, 0);
      }
      return Answer({U(result), first});
    }
    case probe::kWrite: {
      // An unknown handle is answered with -1. The count comes first because operator[] would add
      // a null entry for it.
      uint8_t* base = mapped.count(header.a0) != 0 ? mapped[header.a0] : nullptr;
      if (base == nullptr) return Answer({U(-1)});
      // a1 is an offset in bytes, not a word index: 8 writes bytes 8 to 11.
      WriteWord(base + header.a1, 0, header.a2);
      return Answer({0});
    }
    case probe::kRead: {
      uint8_t* base = mapped.count(header.a0) != 0 ? mapped[header.a0] : nullptr;
      if (base == nullptr) return Answer({U(-1)});
      return Answer({0, ReadWord(base + header.a1, 0)});
    }
    case probe::kDetach: {
      int32_t result = DetachMemoryRegion(header.a0);
      if (result == 0) mapped.erase(header.a0);
      return Answer({U(result)});
    }
    case probe::kDelete: {
      int32_t result = DeleteSharedMemoryRegion(header.a0);
      if (result == 0) mapped.erase(header.a0);
      return Answer({U(result)});
    }
    case probe::kCrash:
      WriteThroughNull();
      return Answer({0});
    case probe::kPrint:
      std::cout << std::string(bytes.begin(), bytes.end()) << std::flush;
      return Answer({0});
    case probe::kPrintQuietly:
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      return;
    case probe::kConsole:
      return Answer({U(ConsoleWrite(bytes.data(), header.payloadSize))});
    case probe::kSender: {
      OID sender = kNoOID;
      int32_t result = GetMessageSender(&sender);
      return Answer({U(result), sender});
    }
    case probe::kFind: {
      std::string name(bytes.begin(), bytes.end());
      OID oid = kNoOID;
      int32_t result = FindObjectByName(name.c_str(), &oid);
      return Answer({U(result), oid});
    }
    case probe::kTail: {
      // Answers the 256 bytes that follow the payload in memory, so the delivered message must
      // have that much readable memory behind it.
      const uint8_t* end = payload + header.payloadSize;
      return Answer({0}, std::vector<uint8_t>(end, end + 256));
    }
    case probe::kRegionSize: {
      uint32_t size = 0;
      int32_t result = GetRegionSize(header.a0, &size);
      return Answer({U(result), size});
    }
    case probe::kExit:
      ExitProgram(static_cast<int32_t>(header.a0));
      return;
    case probe::kTimers:
    case probe::kTimedPrints: {
      const ZemraHostServices* services = zemra::HostServices();
      if (services == nullptr) return Answer({U(-10)});
      // The fields are not in the command's order: a0 is the period, a1 the count, a2 whom to
      // notify. The plan is stored before the first timer is set, since Timer works from it.
      timerPlan = {header.a1, header.a0, header.a2,
                   header.op == probe::kTimedPrints ? std::string(bytes.begin(), bytes.end()) : ""};
      int32_t result = 0;
      if (timerPlan.left > 0) {
        // The period is widened before it is multiplied: 5000 ms is 5,000,000,000 ns, more than 32
        // bits hold. The first timer has cookie 1.
        result =
            services->SetTimer(uint64_t{timerPlan.periodMs} * 1000000, probe::kTimerSelector, 1);
      }
      return Answer({U(result)});
    }
    case probe::kAnswer:
      if (header.a0 < 4) probeObject.answer[header.a0] = static_cast<OStatus>(header.a1);
      return Answer({0});
    case probe::kOwnOid: {
      OID oid = kNoOID;
      int32_t result = GetOwnOID(&oid);
      return Answer({U(result), oid});
    }
    case probe::kPageSize: {
      uint32_t size = 0;
      int32_t result = GetPageSize(&size);
      return Answer({U(result), size});
    }
    case probe::kRepeatCall: {
      std::vector<uint8_t> reply(header.a2, 0);
      int32_t result = 0;
      // Stops at the first failure and answers with it; a count of 0 makes no call and answers 0.
      for (uint32_t i = 0; i < header.a1 && result == 0; ++i) {
        result = Call(header.a0, probe::kCommandSelector, bytes.data(), header.payloadSize,
                      reply.data(), header.a2);
      }
      return Answer({U(result)});
    }
    case probe::kRepeatSend: {
      int32_t result = 0;
      for (uint32_t i = 0; i < header.a1 && result == 0; ++i) {
        result = Send(header.a0, probe::kCommandSelector, bytes.data(), header.payloadSize);
      }
      return Answer({U(result)});
    }
    case probe::kPublish: {
      const ZemraHostServices* services = zemra::HostServices();
      if (services == nullptr) return Answer({U(-10)});
      std::string locator(bytes.begin(), bytes.end());
      int32_t result = services->PublishLed(static_cast<int32_t>(header.a0), locator.c_str(),
                                            static_cast<int32_t>(header.a1));
      // Power is published only if the LED was accepted, so the answer is the first failure.
      if (result == 0) result = services->PublishPower(static_cast<int32_t>(header.a2));
      return Answer({U(result)});
    }
    case probe::kReadConsole: {
      // Collects at most a0 bytes and stops at the first read that yields none, so the tail may be
      // shorter than asked.
      std::vector<uint8_t> got;
      uint8_t byte = 0;
      while (got.size() < header.a0 && ConsoleRead(&byte) > 0) got.push_back(byte);
      return Answer({0}, got);
    }
    case probe::kRepeatAnnounce: {
      int32_t result = 0;
      uint32_t done = 0;
      for (; done < header.a1 && result == 0; ++done) {
        OReplyHandle handle;
        result = SendForReply(header.a0, probe::kCommandSelector, bytes.data(), header.payloadSize,
                              &handle);
      }
      // The loop also counts the send that failed, so one is taken off: if the fifth fails, done
      // is 5 and the answer is 4.
      return Answer({U(result), result == 0 ? done : done - 1});
    }
    case probe::kObjectName: {
      const ZemraHostServices* services = zemra::HostServices();
      if (services == nullptr) return Answer({U(-10)});
      // Four bytes more than the service is told of, all set to 0xaa: with a1 = 8, bytes 8 to 11
      // must come back unchanged, or the service wrote past its limit.
      std::vector<uint8_t> name(header.a1 + 4, 0xaa);
      int32_t result =
          services->ObjectName(header.a0, reinterpret_cast<char*>(name.data()), header.a1);
      return Answer({U(result)}, name);
    }
    case probe::kSayThenPublish: {
      const ZemraHostServices* services = zemra::HostServices();
      if (services == nullptr) return Answer({U(-10)});
      // std::endl flushes, so the text has left the stream before the power change is published.
      std::cout << std::string(bytes.begin(), bytes.end()) << std::endl;
      return Answer({U(services->PublishPower(static_cast<int32_t>(header.a0)))});
    }
    case probe::kWatchEnds: {
      const ZemraHostServices* services = zemra::HostServices();
      if (services == nullptr) return Answer({U(-10)});
      return Answer({U(services->WatchObjectEnds(static_cast<int32_t>(header.a0)))});
    }
    case probe::kRegister:
      return Answer({U(RegisterEntryTable(static_cast<int32_t>(header.a0), entryTable))});
    case probe::kAnnounce: {
      EntryTableReadyBlock block{static_cast<int32_t>(header.a0), static_cast<int32_t>(header.a1),
                                 1};
      int32_t code = Trap(kTrapClassSystem, kTrapEntryTableReady, &block);
      // The trap's own code comes first; the result in the block counts only when the trap itself
      // succeeded.
      return Answer({U(code != kKernelOk ? code : block.result)});
    }
    case probe::kDropped:
      return Answer({U(ReportDroppedItems(3, header.a0, 7, header.a1))});
    case probe::kReplySized:
      // Raw payload bytes with no result word, cut to a0 but never longer than the payload.
      Reply(bytes.data(), std::min<uint32_t>(header.a0, header.payloadSize));
      return;
    case probe::kOrdered:
    case probe::kOrderedCalls: {
      const std::string tag(bytes.begin(), bytes.end());
      int32_t result = 0;
      for (uint32_t i = 0; i < header.a1 && result == 0; ++i) {
        const std::vector<uint8_t> print = probe::Command(
            probe::kPrint, 0, 0, 0, probe::Text(tag + " " + std::to_string(i) + "\n"));
        const auto size = static_cast<uint32_t>(print.size());
        // With a2 = 3 the turns 2, 5, 8 and so on are special; with 0 none is, and the test for 0
        // first avoids a division by zero.
        const bool nth = header.a2 != 0 && i % header.a2 == header.a2 - 1;
        if (nth && header.op == probe::kOrderedCalls) {
          // Starts at 1 so that a call which succeeds without filling in an answer counts as a
          // failure; kPrint answers 0.
          uint32_t answer = 1;
          result =
              Call(header.a0, probe::kCommandSelector, print.data(), size, &answer, sizeof answer);
          if (result == 0 && answer != 0) result = static_cast<int32_t>(answer);
        } else if (nth) {
          OReplyHandle handle;
          result = SendForReply(header.a0, probe::kCommandSelector, print.data(), size, &handle);
        } else {
          result = Send(header.a0, probe::kCommandSelector, print.data(), size);
        }
      }
      return Answer({U(result)});
    }
    case probe::kReplyTwiceKept: {
      Answer({0});
      uint32_t again = 0;
      keptReply = Reply(&again, sizeof again);
      return;
    }
    case probe::kKept:
      return Answer({0, U(keptReply)});
    case probe::kLoadAnswers:
      return Answer({0, U(loadAnswers.sender), U(loadAnswers.reply)});
    default:
      return Answer({U(-2)});
  }
}

// Handles one timer message, whose word 1 is the cookie, and sets the next only now, so a series
// has one timer pending at a time. Three timers carry cookies 1, 2 and 3 while `left` goes 3, 2,
// 1, 0. A timer that arrives with none left is ignored.
void Timer(const void* message) {
  uint32_t cookie = ReadWord(message, 1);
  const ZemraHostServices* services = zemra::HostServices();
  if (services != nullptr && timerPlan.left > 0) {
    // Counted down before the check below, or the series would run one timer too long.
    --timerPlan.left;
    std::vector<uint8_t> note =
        timerPlan.print.empty()
            ? probe::Command(probe::kNoReply, cookie)
            : probe::Command(probe::kPrint, 0, 0, 0,
                             probe::Text(timerPlan.print + " " + std::to_string(cookie) + "\n"));
    Send(timerPlan.notify, probe::kCommandSelector, note.data(),
         static_cast<uint32_t>(note.size()));
    if (timerPlan.left > 0) {
      services->SetTimer(uint64_t{timerPlan.periodMs} * 1000000, probe::kTimerSelector, cookie + 1);
    }
  }
}

void Ended(const void* message) {
  OID sender = kNoOID;
  GetMessageSender(&sender);
  std::cout << "ended " << ReadWord(message, 1) << " type " << ReadWord(message, 0) << " from "
            << sender << std::endl;
}

// Entered in the table bare, without the MessageEntry wrapper of the other message rows, so the
// same commands can also run through an entry that just returns.
void ReturningEntry(const void* message) {
  Perform(message);
}

// A selector the probe is to handle needs a row here. The lifecycle rows are bound to probeObject,
// which is why kAnswer changes that object's slots.
const OEntryTableFill fillEntryTable{EntryRows(LifecycleRows<probeObject, ODestroy::kLocal>(),
                                               {{probe::kCommandSelector, &MessageEntry<&Perform>},
                                                {probe::kTimerSelector, &MessageEntry<&Timer>},
                                                {probe::kReturningSelector, &ReturningEntry},
                                                {probe::kEndedSelector, &MessageEntry<&Ended>}})};

}  // namespace
