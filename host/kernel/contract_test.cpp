// The contract between an image and whoever runs it: the test kit's scripted kernel and the
// platform's kernel answer every kernel operation alike. One table of cases, each a sequence
// of steps by two objects, runs on both kernels through a small driver per kernel.
//
// Object A is the one under test, B the other. With the scripted kernel, A is this process
// (it calls kernel.h itself) and B the kit's scripted peer (peer regions, a request handler);
// with the real kernel both are probe images commanded through CallObject. A case uses B
// only for what a scripted peer can do: own regions, allow, delete, read and write them, and
// answer requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace zemra::kernel {
namespace {

enum class Who { kA, kB };
constexpr Who A = Who::kA;
constexpr Who B = Who::kB;

enum class Op {
  kNewRegion,      // n bytes; the region gets the next number of its case
  kAllow,          // region, mode n
  kAttach,         // region, mode n; value: the first word of the mapping
  kDetach,         // region
  kDelete,         // region
  kRegionSize,     // region; value: the size
  kWrite,          // word n at byte 0 of the caller's mapping of region
  kRead,           // value: word at byte 0 of the caller's mapping of region
  kPageSize,       // value: the page size
  kFind,           // the name of target; value: the OID found
  kOwnOid,         // value: the caller's OID
  kCall,           // target, answered as `answer` says; value: the answer's word n
  kSend,           // target
  kSendForReply,   // target, then ReceiveReply; result: the first failure; value: word n
  kRegister,       // RegisterEntryTable with n rows
  kAnnounce,       // the entry-table-ready trap with word n and count m
  kDropped,        // ReportDroppedItems of n items for an observer of target
  kSenderOutside,  // GetMessageSender outside any entry
  kReplyOutside,   // Reply outside any entry
  // The caller B calls A, which answers with GetMessageSender: result, then the sender.
  kCallForSender,
  // The caller B calls A, which replies twice: the result of the second Reply.
  kCallForTwoReplies,
};

enum class Target { kA, kB, kNobody };
enum class Answer { kReplies, kEndsWithoutReply };  // how B handles a request

// Regions are named by the order in which a case made them; this one was never made.
constexpr int kUnknownRegion = -1;

struct Args {
  int region = 0;
  uint32_t n = 0;
  uint32_t m = 0;
  Target target = Target::kB;
  Answer answer = Answer::kReplies;
};

enum class Value { kNone, kWord, kOidOfA, kOidOfB, kPageSize };

struct Expected {
  int32_t code;
  Value value = Value::kNone;
  uint32_t word = 0;
};

Expected Ok() {
  return {kKernelOk};
}
Expected Ok(uint32_t word) {
  return {kKernelOk, Value::kWord, word};
}
Expected Ok(Value value) {
  return {kKernelOk, value};
}
Expected Fails(int32_t code) {
  return {code};
}

struct Step {
  Who who;
  Op op;
  Args args;
  Expected expected;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Set when the real kernel is known to answer otherwise: the difference, and why the real
  // side is skipped.
  const char* realDiffers = nullptr;
  // A holds the right to map writable a buffer granted to it (as the file system service
  // does); without it a mode-2 attach of another's region is refused.
  bool aWritesGrants = true;
};

// What an operation answered: its kernel code and, on success, the value it gives.
struct Outcome {
  int32_t code;
  uint32_t value = 0;
};

// A step with its names resolved to this kernel's handles, OIDs and object names.
struct Resolved {
  ORegionHandle handle = 0;
  uint32_t n = 0;
  uint32_t m = 0;
  OID target = kNoOID;
  std::string name;
  Answer answer = Answer::kReplies;
};

// One kernel as the contract sees it.
class ContractKernel {
 public:
  virtual ~ContractKernel() = default;
  virtual OID Oid(Who who) const = 0;
  virtual std::string Name(Who who) const = 0;
  virtual Outcome Do(Who who, Op op, const Resolved& args) = 0;
};

// Never handed out by either kernel while a case runs.
constexpr ORegionHandle kNeverMadeHandle = 0x7ffffff0;
constexpr OID kNobodyOID = 0x7ffffff1;
constexpr const char* kNobodyName = "nobodyByThatName";

uint32_t U(int32_t value) {
  return static_cast<uint32_t>(value);
}

// The rows A registers with the scripted kernel, which keeps pointing at them.
OEntryPoint contractRows[kEntryTableRows] = {};

// A's entries for the scripted peer's requests, as the probe handles them.
int32_t secondReply = 1;

void AnswerSenderEntry(const void*) {
  OID sender = kNoOID;
  uint8_t answer[8];
  WriteWord(answer, 0, static_cast<uint32_t>(GetMessageSender(&sender)));
  WriteWord(answer, 1, sender);
  Reply(answer, sizeof answer);
  ExitEntry();
}

void ReplyTwiceEntry(const void*) {
  uint32_t word = 0;
  Reply(&word, sizeof word);
  secondReply = Reply(&word, sizeof word);
  ExitEntry();
}

// The scripted kernel: A's operations are this process's own kernel calls.
class ScriptedContract : public ContractKernel {
 public:
  static constexpr OID kPeerOID = 0x2000;

  explicit ScriptedContract(bool aWritesGrants) : kit_(testkit::ScriptedKernel::Get()) {
    kit_.Reset();
    kit_.SetMayWriteGrantedBuffers(aWritesGrants);
    kit_.AddObject("contractA", kit_.OwnOID());
    kit_.AddObject("contractB", kPeerOID);
    // The peer reads its answer from the request: word 0 how, word 1 what.
    kit_.OnRequest(kPeerOID, [](const testkit::Request& request, std::span<uint8_t> reply) {
      if (ReadWord(request.bytes.data(), 0) != 0) return int32_t{kKernelPeerGone};
      if (reply.size() >= 4) WriteWord(reply.data(), 0, ReadWord(request.bytes.data(), 1));
      return int32_t{kKernelOk};
    });
    // The world of a case holds A and B only; the kit's default answers any other target.
    kit_.OnAnyRequest(
        [](const testkit::Request&, std::span<uint8_t>) { return int32_t{kKernelNotFound}; });
    kit_.OnSend([](const testkit::Request& message) {
      return message.target == kPeerOID ? int32_t{kKernelOk} : int32_t{kKernelNotFound};
    });
  }
  ~ScriptedContract() override { kit_.Reset(); }

  OID Oid(Who who) const override { return who == A ? kit_.OwnOID() : kPeerOID; }
  std::string Name(Who who) const override { return who == A ? "contractA" : "contractB"; }

  Outcome Do(Who who, Op op, const Resolved& args) override {
    return who == A ? DoOwn(op, args) : DoPeer(op, args);
  }

 private:
  Outcome DoOwn(Op op, const Resolved& args) {
    switch (op) {
      case Op::kNewRegion: {
        ORegionHandle handle = 0;
        void* base = nullptr;
        int32_t result = NewSharedMemoryRegion(args.n, 2, &handle, &base);
        if (result == kKernelOk) own_[handle] = static_cast<uint8_t*>(base);
        return {result, handle};
      }
      case Op::kAllow:
        return {AllowToAttachMemoryRegion(args.handle, static_cast<int32_t>(args.n), 0, 0)};
      case Op::kAttach: {
        void* base = nullptr;
        int32_t result = AttachMemoryRegion(args.handle, static_cast<int32_t>(args.n), &base);
        if (result != kKernelOk) return {result};
        own_[args.handle] = static_cast<uint8_t*>(base);
        return {result, ReadWord(base, 0)};
      }
      case Op::kDetach:
      case Op::kDelete: {
        int32_t result = op == Op::kDetach ? DetachMemoryRegion(args.handle)
                                           : DeleteSharedMemoryRegion(args.handle);
        if (result == kKernelOk) own_.erase(args.handle);
        return {result};
      }
      case Op::kRegionSize: {
        uint32_t size = 0;
        int32_t result = GetRegionSize(args.handle, &size);
        return {result, size};
      }
      case Op::kWrite:
      case Op::kRead:
        return Touch(own_, op, args);
      case Op::kPageSize: {
        uint32_t size = 0;
        int32_t result = GetPageSize(&size);
        return {result, size};
      }
      case Op::kFind: {
        OID oid = kNoOID;
        int32_t result = FindObjectByName(args.name.c_str(), &oid);
        return {result, oid};
      }
      case Op::kOwnOid: {
        OID oid = kNoOID;
        int32_t result = GetOwnOID(&oid);
        return {result, oid};
      }
      case Op::kCall: {
        uint8_t request[8];
        Ask(args, request);
        uint8_t reply[4] = {};
        int32_t result = Call(args.target, probe::kCommandSelector, request, 8, reply, 4);
        return {result, ReadWord(reply, 0)};
      }
      case Op::kSend: {
        uint8_t message[8];
        Ask(args, message);
        return {Send(args.target, probe::kCommandSelector, message, 8)};
      }
      case Op::kSendForReply: {
        uint8_t request[8];
        Ask(args, request);
        OReplyHandle handle{};
        int32_t sent = SendForReply(args.target, probe::kCommandSelector, request, 8, &handle);
        if (sent != kKernelOk) return {sent};
        uint8_t reply[4] = {};
        return {ReceiveReply(handle, reply, 4), ReadWord(reply, 0)};
      }
      case Op::kRegister:
        return {RegisterEntryTable(static_cast<int32_t>(args.n), contractRows)};
      case Op::kAnnounce: {
        EntryTableReadyBlock block{static_cast<int32_t>(args.n), static_cast<int32_t>(args.m), 1};
        int32_t code = Trap(kTrapClassSystem, kTrapEntryTableReady, &block);
        return {code != kKernelOk ? code : block.result};
      }
      case Op::kDropped:
        return {ReportDroppedItems(3, args.target, 7, args.n)};
      case Op::kSenderOutside: {
        OID sender = kNoOID;
        return {GetMessageSender(&sender)};
      }
      case Op::kReplyOutside: {
        uint32_t word = 0;
        return {Reply(&word, sizeof word)};
      }
      case Op::kCallForSender:
      case Op::kCallForTwoReplies:
        ADD_FAILURE() << "a case asks the scripted peer to serve a request as an image would";
        return {kKernelNotSupported};
    }
    return {kKernelNotSupported};
  }

  Outcome DoPeer(Op op, const Resolved& args) {
    switch (op) {
      case Op::kNewRegion: {
        testkit::ScriptedKernel::PeerRegion region = kit_.CreatePeerRegion(args.n, 0);
        peer_[region.handle] = region.base;
        return {kKernelOk, region.handle};
      }
      case Op::kAllow:
        return {kit_.AllowPeerRegion(args.handle, static_cast<int32_t>(args.n))};
      case Op::kDelete: {
        int32_t result = kit_.DeletePeerRegion(args.handle);
        if (result == kKernelOk) peer_.erase(args.handle);
        return {result};
      }
      case Op::kWrite:
      case Op::kRead:
        return Touch(peer_, op, args);
      case Op::kCallForSender: {
        uint8_t request[4] = {};
        testkit::Delivery delivery = kit_.Deliver(&AnswerSenderEntry, request, kPeerOID);
        if (delivery.replies.size() != 1 || delivery.replies[0].size() != 8) {
          return {kKernelPeerGone};
        }
        const uint8_t* answer = delivery.replies[0].data();
        return {static_cast<int32_t>(ReadWord(answer, 0)), ReadWord(answer, 1)};
      }
      case Op::kCallForTwoReplies: {
        uint8_t request[4] = {};
        secondReply = 1;
        kit_.Deliver(&ReplyTwiceEntry, request, kPeerOID);
        return {secondReply};
      }
      default:
        ADD_FAILURE() << "a case asks the scripted peer for what only an image can do";
        return {kKernelNotSupported};
    }
  }

  // The request B reads: word 0 how it answers, word 1 the word of its reply.
  static void Ask(const Resolved& args, uint8_t* bytes) {
    WriteWord(bytes, 0, args.answer == Answer::kReplies ? 0 : 1);
    WriteWord(bytes, 1, args.n);
  }

  // As the probe does: -1 for a region that the object does not map.
  static Outcome Touch(std::map<ORegionHandle, uint8_t*>& mapped, Op op, const Resolved& args) {
    auto it = mapped.find(args.handle);
    if (it == mapped.end()) return {-1};
    if (op == Op::kRead) return {kKernelOk, ReadWord(it->second, 0)};
    WriteWord(it->second, 0, args.n);
    return {kKernelOk};
  }

  testkit::ScriptedKernel& kit_;
  std::map<ORegionHandle, uint8_t*> own_;
  std::map<ORegionHandle, uint8_t*> peer_;
};

// The real kernel: A and B are probes, each in its own object host.
class RealContract : public ContractKernel {
 public:
  static Who Other(Who who) { return who == A ? B : A; }

  explicit RealContract(bool aWritesGrants)
      : nameOfA_(aWritesGrants ? "FileSystemManager" : "probeA") {
    KernelOptions options;
    options.objectHostPath = DefaultObjectHostPath();
    options.console = [](const std::string&) {};
    options.report = [](const std::string&) {};
    kernel_ = std::make_unique<Kernel>(std::move(options));
    // The right comes only with the kernel's own list of the platform's objects.
    oids_[0] = kernel_->Load({ZEMRA_PROBE_IMAGE, nameOfA_, aWritesGrants}).value_or(kNoOID);
    oids_[1] = kernel_->Load({ZEMRA_PROBE_IMAGE, "probeB", false}).value_or(kNoOID);
  }

  bool Loaded() const { return oids_[0] != kNoOID && oids_[1] != kNoOID; }
  OID Oid(Who who) const override { return oids_[who == A ? 0 : 1]; }
  std::string Name(Who who) const override { return who == A ? nameOfA_ : "probeB"; }

  Outcome Do(Who who, Op op, const Resolved& args) override {
    const uint32_t h = args.handle;
    switch (op) {
      case Op::kNewRegion:
        return Words(Command(who, probe::kNewRegion, args.n), 0, 1);
      case Op::kAllow:
        return Words(Command(who, probe::kAllow, h, args.n), 0);
      case Op::kAttach:
        return Words(Command(who, probe::kAttach, h, args.n), 0, 1);
      case Op::kDetach:
        return Words(Command(who, probe::kDetach, h), 0);
      case Op::kDelete:
        return Words(Command(who, probe::kDelete, h), 0);
      case Op::kRegionSize:
        return Words(Command(who, probe::kRegionSize, h), 0, 1);
      case Op::kWrite:
        return Words(Command(who, probe::kWrite, h, 0, args.n), 0);
      case Op::kRead:
        return Words(Command(who, probe::kRead, h, 0), 0, 1);
      case Op::kPageSize:
        return Words(Command(who, probe::kPageSize), 0, 1);
      case Op::kFind:
        return Words(Command(who, probe::kFind, 0, 0, 0, probe::Text(args.name)), 0, 1);
      case Op::kOwnOid:
        return Words(Command(who, probe::kOwnOid), 0, 1);
      // The callee's echo answer is {0, the command}: its a0, the word, is word 3 of it.
      case Op::kCall:
        return Words(Command(who, probe::kCall, args.target, probe::kCommandSelector, 64,
                             CalleeCommand(args)),
                     0, 4);
      case Op::kSend:
        return Words(Command(who, probe::kSend, args.target, probe::kCommandSelector, 0,
                             probe::Command(probe::kNoReply)),
                     0);
      case Op::kSendForReply: {
        std::vector<uint8_t> answer = Command(who, probe::kSendForReply, args.target,
                                              probe::kCommandSelector, 64, CalleeCommand(args));
        Outcome sent = Words(answer, 0);
        if (sent.code != kKernelOk) return sent;
        return Words(answer, 1, 5);
      }
      case Op::kRegister:
        return Words(Command(who, probe::kRegister, args.n), 0);
      case Op::kAnnounce:
        return Words(Command(who, probe::kAnnounce, args.n, args.m), 0);
      case Op::kDropped:
        return Words(Command(who, probe::kDropped, args.target, args.n), 0);
      case Op::kSenderOutside:
        return Words(Command(who, probe::kLoadAnswers), 1);
      case Op::kReplyOutside:
        return Words(Command(who, probe::kLoadAnswers), 2);
      // The caller's answer is its Call's result, then the callee's answer.
      case Op::kCallForSender: {
        std::vector<uint8_t> answer =
            Command(who, probe::kCall, Oid(Other(who)), probe::kCommandSelector, 64,
                    probe::Command(probe::kSender));
        Outcome called = Words(answer, 0);
        if (called.code != kKernelOk) return called;
        return Words(answer, 1, 2);
      }
      case Op::kCallForTwoReplies: {
        Outcome called = Words(Command(who, probe::kCall, Oid(Other(who)), probe::kCommandSelector,
                                       64, probe::Command(probe::kReplyTwiceKept)),
                               0);
        if (called.code != kKernelOk) return called;
        return Words(Command(Other(who), probe::kKept), 1);
      }
    }
    return {kKernelNotSupported};
  }

 private:
  static std::vector<uint8_t> CalleeCommand(const Resolved& args) {
    return args.answer == Answer::kReplies ? probe::Command(probe::kEcho, args.n)
                                           : probe::Command(probe::kNoReply);
  }

  std::vector<uint8_t> Command(Who who, uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0,
                               uint32_t a2 = 0, const std::vector<uint8_t>& payload = {}) {
    CallResult result = kernel_->CallObject(Oid(who), probe::kCommandSelector,
                                            probe::Command(op, a0, a1, a2, payload), 4096);
    EXPECT_EQ(result.result, kKernelOk) << "the probe did not answer op " << op;
    return result.reply;
  }

  // The probe's answer word `code` as the result, word `value` (if any) as the value.
  static Outcome Words(const std::vector<uint8_t>& answer, uint32_t code, int value = -1) {
    auto word = [&](uint32_t index) {
      return answer.size() >= 4 * (index + 1) ? ReadWord(answer.data(), index) : 0u;
    };
    if (answer.size() < 4 * (code + 1)) return {kKernelNotSupported};
    return {static_cast<int32_t>(word(code)), value < 0 ? 0u : word(static_cast<uint32_t>(value))};
  }

  std::string nameOfA_;
  std::unique_ptr<Kernel> kernel_;
  OID oids_[2] = {kNoOID, kNoOID};
};

const uint32_t kRegionBytes = 4096;

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"AttachedRegionSharesTheOwnersBytes",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kWrite, {.region = 0, .n = 0x5a5a}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 1}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok(0x5a5a)},
        {A, Op::kRegionSize, {.region = 0}, Ok(kRegionBytes)},
        {B, Op::kWrite, {.region = 0, .n = 7}, Ok()},
        {A, Op::kRead, {.region = 0}, Ok(7)}}},
      {"ReadWriteAttacherWritesForTheOwnerAndDetachesOnce",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Ok(0)},
        {A, Op::kWrite, {.region = 0, .n = 99}, Ok()},
        {B, Op::kRead, {.region = 0}, Ok(99)},
        {A, Op::kDetach, {.region = 0}, Ok()},
        {A, Op::kDetach, {.region = 0}, Fails(kKernelNotFound)}}},
      {"AWritableGrantIsMappedReadOnlyByAnObjectWithoutTheRight",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Fails(kKernelAccessDenied)},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok(0)},
        {A, Op::kDetach, {.region = 0}, Ok()}},
       nullptr,
       /*aWritesGrants=*/false},
      {"AttachAndSizeGetNoMoreThanTheOwnerAllowed",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 1}, Fails(kKernelAccessDenied)},
        {A, Op::kRegionSize, {.region = 0}, Fails(kKernelAccessDenied)},
        {B, Op::kAllow, {.region = 0, .n = 1}, Ok()},
        {A, Op::kRegionSize, {.region = 0}, Ok(kRegionBytes)},
        {A, Op::kAttach, {.region = 0, .n = 2}, Fails(kKernelAccessDenied)},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok()}}},
      {"AttachChecksTheModeBeforeTheHandle",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 0}, Fails(kKernelBadArgument)},
        {A, Op::kAttach, {.region = 0, .n = 3}, Fails(kKernelBadArgument)},
        {A, Op::kAttach, {.region = kUnknownRegion, .n = 1}, Fails(kKernelNotFound)},
        {A, Op::kAttach, {.region = kUnknownRegion, .n = 0}, Fails(kKernelBadArgument)},
        {A, Op::kRegionSize, {.region = kUnknownRegion}, Fails(kKernelNotFound)}}},
      {"OnlyTheOwnerAllowsOrDeletes",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {A, Op::kAllow, {.region = 0, .n = 1}, Fails(kKernelAccessDenied)},
        {A, Op::kDelete, {.region = 0}, Fails(kKernelAccessDenied)},
        {B, Op::kAllow, {.region = 0, .n = 3}, Fails(kKernelBadArgument)},
        {A, Op::kAllow, {.region = kUnknownRegion, .n = 1}, Fails(kKernelNotFound)},
        {A, Op::kDelete, {.region = kUnknownRegion}, Fails(kKernelNotFound)},
        {A, Op::kDetach, {.region = kUnknownRegion}, Fails(kKernelNotFound)}}},
      {"NewRegionNeedsASizeAndKeepsTheSizeAsked",
       {{A, Op::kNewRegion, {.n = 0}, Fails(kKernelBadArgument)},
        {A, Op::kNewRegion, {.n = 100}, Ok()},
        {A, Op::kRegionSize, {.region = 0}, Ok(100)},
        {A, Op::kAllow, {.region = 0, .n = 0}, Fails(kKernelBadArgument)},
        {A, Op::kAllow, {.region = 0, .n = 3}, Fails(kKernelBadArgument)},
        {A, Op::kAllow, {.region = 0, .n = 2}, Ok()}}},
      {"OwnerAttachingItsOwnRegionGetsItsMappingAndCannotDetachIt",
       {{A, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {A, Op::kWrite, {.region = 0, .n = 0x11}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Ok(0x11)},
        {A, Op::kDetach, {.region = 0}, Fails(kKernelAccessDenied)},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok(0x11)},
        {A, Op::kDetach, {.region = 0}, Fails(kKernelAccessDenied)},
        {A, Op::kDelete, {.region = 0}, Ok()}}},
      {"ReadOnlyMappingIsNotMadeWritableByASecondAttach",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Fails(kKernelBadArgument)},
        {A, Op::kDetach, {.region = 0}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok()}}},
      {"SecondAttachIsTheSameMappingCountedOnce",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 2}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Ok()},
        {A, Op::kWrite, {.region = 0, .n = 0x33}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 2}, Ok(0x33)},
        {A, Op::kDetach, {.region = 0}, Ok()},
        {A, Op::kDetach, {.region = 0}, Fails(kKernelNotFound)}}},
      {"DeletedRegionStaysForItsAttacherOnly",
       {{B, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {B, Op::kWrite, {.region = 0, .n = 0x77}, Ok()},
        {B, Op::kAllow, {.region = 0, .n = 1}, Ok()},
        {A, Op::kAttach, {.region = 0, .n = 1}, Ok()},
        {B, Op::kDelete, {.region = 0}, Ok()},
        {B, Op::kDelete, {.region = 0}, Fails(kKernelNotFound)},
        {B, Op::kAllow, {.region = 0, .n = 1}, Fails(kKernelNotFound)},
        {A, Op::kRead, {.region = 0}, Ok(0x77)},
        {A, Op::kRegionSize, {.region = 0}, Ok(kRegionBytes)},
        {A, Op::kDetach, {.region = 0}, Ok()},
        {A, Op::kRegionSize, {.region = 0}, Fails(kKernelNotFound)},
        {A, Op::kAttach, {.region = 0, .n = 1}, Fails(kKernelNotFound)}}},
      {"DeletedOwnRegionIsGone",
       {{A, Op::kNewRegion, {.n = kRegionBytes}, Ok()},
        {A, Op::kAllow, {.region = 0, .n = 1}, Ok()},
        {A, Op::kDelete, {.region = 0}, Ok()},
        {A, Op::kDelete, {.region = 0}, Fails(kKernelNotFound)},
        {A, Op::kRegionSize, {.region = 0}, Fails(kKernelNotFound)},
        {A, Op::kAttach, {.region = 0, .n = 1}, Fails(kKernelNotFound)},
        {A, Op::kAllow, {.region = 0, .n = 1}, Fails(kKernelNotFound)},
        {A, Op::kDetach, {.region = 0}, Fails(kKernelNotFound)}}},
      {"PageSizeIsTheMachines", {{A, Op::kPageSize, {}, Ok(Value::kPageSize)}}},
      {"NamesResolveToTheirObjects",
       {{A, Op::kFind, {.target = Target::kB}, Ok(Value::kOidOfB)},
        {A, Op::kFind, {.target = Target::kA}, Ok(Value::kOidOfA)},
        {A, Op::kFind, {.target = Target::kNobody}, Fails(kKernelNotFound)},
        {A, Op::kOwnOid, {}, Ok(Value::kOidOfA)}}},
      {"CallIsAnsweredByTheCalleeOrFailsAtOnce",
       {{A, Op::kCall, {.n = 42, .target = Target::kB}, Ok(42)},
        {A,
         Op::kCall,
         {.target = Target::kB, .answer = Answer::kEndsWithoutReply},
         Fails(kKernelPeerGone)},
        {A, Op::kCall, {.target = Target::kNobody}, Fails(kKernelNotFound)},
        {A, Op::kCall, {.target = Target::kA}, Fails(kKernelWouldDeadlock)}}},
      {"SendReachesOnlyAnObjectThatExists",
       {{A, Op::kSend, {.target = Target::kB}, Ok()},
        {A, Op::kSend, {.target = Target::kNobody}, Fails(kKernelNotFound)}}},
      {"SendForReplyIsReceivedOrFails",
       {{A, Op::kSendForReply, {.n = 9, .target = Target::kB}, Ok(9)},
        {A,
         Op::kSendForReply,
         {.target = Target::kB, .answer = Answer::kEndsWithoutReply},
         Fails(kKernelPeerGone)},
        {A, Op::kSendForReply, {.target = Target::kNobody}, Fails(kKernelNotFound)},
        {A, Op::kSendForReply, {.target = Target::kA}, Fails(kKernelWouldDeadlock)}}},
      {"CalleeSeesItsTrueCallerAndAnswersOnce",
       {{B, Op::kCallForSender, {}, Ok(Value::kOidOfB)},
        {B, Op::kCallForTwoReplies, {}, Fails(kKernelNoReplyExpected)}}},
      {"OutsideAnEntryThereIsNoSenderAndNothingToAnswer",
       {{A, Op::kSenderOutside, {}, Fails(kKernelNotInEntry)},
        {A, Op::kReplyOutside, {}, Fails(kKernelNotInEntry)}}},
      {"DroppedItemsAreTakenWhenThereAreAny",
       {{A, Op::kDropped, {.n = 3, .target = Target::kB}, Ok()},
        {A, Op::kDropped, {.n = 0, .target = Target::kB}, Fails(kKernelBadArgument)}}},
      {"EntryTableIsAnnouncedAsItWasRegistered",
       {{A, Op::kRegister, {.n = 5}, Ok()},
        {A, Op::kAnnounce, {.n = 13, .m = 5}, Ok()},
        {A, Op::kAnnounce, {.n = 13, .m = 4}, Fails(kKernelBadArgument)},
        {A, Op::kAnnounce, {.n = 12, .m = 5}, Fails(kKernelBadArgument)},
        {A, Op::kRegister, {.n = U(-1)}, Fails(kKernelBadArgument)},
        {A, Op::kAnnounce, {.n = 13, .m = 5}, Ok()},
        {A, Op::kRegister, {.n = 6}, Ok()},
        {A, Op::kAnnounce, {.n = 13, .m = 5}, Fails(kKernelBadArgument)},
        {A, Op::kAnnounce, {.n = 13, .m = 6}, Ok()}}},
  };
  return cases;
}

using ContractParam = std::tuple<std::string, size_t>;  // kernel, case

class KernelContract : public ::testing::TestWithParam<ContractParam> {
 protected:
  std::unique_ptr<ContractKernel> MakeKernel(const Case& c) {
    if (std::get<0>(GetParam()) == "scripted") {
      return std::make_unique<ScriptedContract>(c.aWritesGrants);
    }
    if (c.realDiffers != nullptr) return nullptr;
    auto real = std::make_unique<RealContract>(c.aWritesGrants);
    if (!real->Loaded()) {
      ADD_FAILURE() << "the probes did not load";
      return nullptr;
    }
    return real;
  }
};

uint32_t Want(const Expected& expected, const ContractKernel& kernel) {
  switch (expected.value) {
    case Value::kWord:
      return expected.word;
    case Value::kOidOfA:
      return kernel.Oid(A);
    case Value::kOidOfB:
      return kernel.Oid(B);
    case Value::kPageSize:
      return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    case Value::kNone:
      break;
  }
  return 0;
}

bool NamesRegion(Op op) {
  switch (op) {
    case Op::kAllow:
    case Op::kAttach:
    case Op::kDetach:
    case Op::kDelete:
    case Op::kRegionSize:
    case Op::kWrite:
    case Op::kRead:
      return true;
    default:
      return false;
  }
}

TEST_P(KernelContract, AnswersAsTheTableSays) {
  const Case& c = Cases()[std::get<1>(GetParam())];
  std::unique_ptr<ContractKernel> kernel = MakeKernel(c);
  if (kernel == nullptr && c.realDiffers != nullptr) GTEST_SKIP() << c.realDiffers;
  ASSERT_NE(kernel, nullptr);
  std::vector<ORegionHandle> regions;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    Resolved args;
    args.n = step.args.n;
    args.m = step.args.m;
    args.answer = step.args.answer;
    if (step.args.region == kUnknownRegion) {
      args.handle = kNeverMadeHandle;
    } else if (NamesRegion(step.op)) {
      ASSERT_LT(static_cast<size_t>(step.args.region), regions.size()) << "step " << i;
      args.handle = regions[static_cast<size_t>(step.args.region)];
    }
    switch (step.args.target) {
      case Target::kA:
      case Target::kB:
        args.target = kernel->Oid(step.args.target == Target::kA ? A : B);
        args.name = kernel->Name(step.args.target == Target::kA ? A : B);
        break;
      case Target::kNobody:
        args.target = kNobodyOID;
        args.name = kNobodyName;
        break;
    }
    Outcome got = kernel->Do(step.who, step.op, args);
    const std::string where = std::string(c.name) + " step " + std::to_string(i);
    EXPECT_EQ(got.code, step.expected.code) << where;
    if (got.code == kKernelOk && step.expected.value != Value::kNone) {
      EXPECT_EQ(got.value, Want(step.expected, *kernel)) << where;
    }
    if (step.op == Op::kNewRegion && got.code == kKernelOk) {
      EXPECT_NE(got.value, 0u) << where << ": a region handle is never 0";
      regions.push_back(got.value);
    }
  }
}

std::vector<size_t> CaseIndexes() {
  std::vector<size_t> indexes(Cases().size());
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
}

INSTANTIATE_TEST_SUITE_P(Both, KernelContract,
                         ::testing::Combine(::testing::Values("scripted", "real"),
                                            ::testing::ValuesIn(CaseIndexes())),
                         [](const ::testing::TestParamInfo<ContractParam>& param) {
                           return std::get<0>(param.param) + "_" +
                                  Cases()[std::get<1>(param.param)].name;
                         });

}  // namespace
}  // namespace zemra::kernel
