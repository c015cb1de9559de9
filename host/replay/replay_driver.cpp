// The kernel's part for one object, from its script. The object host talks strictly in turn
// (host/link/frames.h), so the driver does too: it answers each Request at once, takes Tells
// as they come, and hands over the next recorded message only when the object is idle.
#include "host/replay/replay_driver.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "host/link/ends_page.h"
#include "host/link/frame_walk.h"
#include "host/link/frames.h"
#include "host/link/operations.h"
#include "host/link/shared_memory.h"
#include "host/replay/difference_text.h"
#include "host/replay/replay_host.h"
#include "runtime/kernel_abi.h"

namespace zemra::replay {
namespace {

using link::FrameHeader;
using link::FrameKind;
using link::Op;
using record::ReplayMessage;
using record::ReplayOperation;
using record::ReplayRegion;

// Liveness only: an object that neither asks nor ends its message for this long is stuck.
constexpr int kQuietLimitMs = 30000;

// A region the object maps, as this driver holds it.
struct Region {
  link::SharedMemory memory;
  bool own = false;  // created by the object, not handed to it
};

// A region one of the object's messages handed over: its recorded contents, to compare once
// the replay reaches the moment its receiver got it.
struct RegionCheck {
  // The recorded startNs of the message that carried the region. With seq it forms the key that
  // places this check among the deliveries to the replayed object.
  uint64_t deliveredNs;
  uint64_t seq;
  OID receiver;
  // Points into the script's sent messages, so the script must stay alive and unchanged while
  // checks are pending.
  const ReplayRegion* region;
};

// Plays one script once. Run delivers the inputs and passes what comes back through OnFrame and
// OnOneFrame to OnRequest, which compares it with the recording, using MatchSent and MatchReply
// for messages and replies, before Respond sends the recorded answer. The cursors only move
// forward, so each recorded item is matched at most once and in its recorded order. The first
// difference ends the replay.
class Replayer {
 public:
  explicit Replayer(const ReplayScript& script) : script_(script) {}

  Result<ReplayOutcome> Run(const std::string& imagePath, const std::string& objectHostPath);

 private:
  // Each returns false once the replay has found its difference.
  bool OnFrame(std::span<const uint8_t> frame);
  bool OnOneFrame(const FrameHeader& header, std::span<const uint8_t> payload);
  bool OnRequest(const FrameHeader& header, std::span<const uint8_t> payload, bool told);
  bool MatchSent(OID target, int32_t selector, std::span<const uint8_t> bytes);
  bool MatchReply(std::span<const uint8_t> bytes);
  bool CheckRegions(const ReplayMessage* next);
  bool Respond(const ReplayOperation& recorded);
  void DeliverNext();
  bool Differ(uint64_t timeNs, const std::string& what);
  bool Leftovers();

  // Held by reference, so the script must outlive the Replayer.
  const ReplayScript& script_;
  std::unique_ptr<ReplayHost> host_;
  // Each is the index of the first entry not used yet. Right after its increment it is also the
  // 1-based number of the entry just taken, which the texts use.
  size_t nextInput_ = 0, nextOperation_ = 0, nextSent_ = 0, nextReply_ = 0;
  uint64_t nowNs_ = 0;  // the recorded time of the message being handled
  // True from the answer to FinishStartup or from an EntryDone until the next delivery. Run sends
  // a message only while it is true.
  bool idle_ = false;
  // Set once Unload is sent, so that it is not sent again while idle_ is still true.
  bool unloading_ = false;
  // Keyed by the recorded handles. Entries are never removed, so a region can still be compared
  // after the object has ended.
  std::map<ORegionHandle, Region> regions_;
  // Kept for handles the object has not mapped too, since it may attach the region later.
  std::map<ORegionHandle, std::vector<uint8_t>> handed_;  // the last contents handed over
  std::vector<RegionCheck> checks_;
  link::SharedMemory endsPage_;
  std::optional<std::string> difference_;
};

// Keeps the first text and ignores later ones. It returns false in every case, so a caller can
// report and stop in one return statement.
bool Replayer::Differ(uint64_t timeNs, const std::string& what) {
  if (!difference_) difference_ = TimeText(timeNs) + ": " + what;
  return false;
}

// The caller makes sure that an input is left and that the object is idle. CheckRegions must run
// before this, because the copy below can overwrite the contents it compares.
void Replayer::DeliverNext() {
  const ReplayMessage& m = script_.inputs[nextInput_++];
  // Differences that have no recorded item of their own are reported at this time.
  nowNs_ = m.head.startNs;
  // What the other objects wrote into the regions they hand over reaches this object's
  // mappings as it was at delivery.
  for (const ReplayRegion& region : m.regions) {
    // Stored before the mapping is looked up: if the object attaches the region while it handles
    // this message, Respond fills the new memory from here.
    handed_[region.handle] = region.bytes;
    auto mapped = regions_.find(region.handle);
    // A region the object created is left alone, so recorded contents do not replace what the
    // object itself wrote.
    if (mapped == regions_.end() || mapped->second.own) continue;
    link::SharedMemory& memory = mapped->second.memory;
    // The shorter size limits the copy; if the mapping is longer, its tail keeps what it had.
    std::memcpy(memory.data(), region.bytes.data(), std::min(memory.size(), region.bytes.size()));
  }
  FrameHeader header{static_cast<uint32_t>(FrameKind::Deliver), 0, 0, 0, {}};
  // The start time travels as two 32-bit words, low half first: 0x100000005 goes as 5 and then 1.
  link::StoreWords(header.args, link::DeliverWords{m.head.selector, m.head.sender, m.head.flags,
                                                   static_cast<uint32_t>(m.head.startNs),
                                                   static_cast<uint32_t>(m.head.startNs >> 32)});
  // From here the object has the turn, and nothing more is delivered until its EntryDone.
  idle_ = false;
  link::SendFrame(host_->channel(), header, m.bytes);
}

// The regions handed over before `next` is delivered (all of them when it is null). Among
// equal times the one whose message came first is taken to have been delivered first.
bool Replayer::CheckRegions(const ReplayMessage* next) {
  // No increment here: the body either steps past a check that must wait or takes the iterator
  // that erase returns.
  for (auto check = checks_.begin(); check != checks_.end();) {
    // A check waits while its time and seq come after those of the next input. With a check at
    // time 500 and seq 7, an input at 500 with seq 9 has it compared now, and one at 500 with seq
    // 6 leaves it for later.
    if (next != nullptr &&
        (check->deliveredNs > next->head.startNs ||
         (check->deliveredNs == next->head.startNs && check->seq > next->head.seq))) {
      ++check;
      continue;
    }
    const ReplayRegion& recorded = *check->region;
    const std::string what = "region " + HexText(recorded.handle, 8) + " handed to " +
                             script_.NameOf(check->receiver) + ": ";
    // The comparison reads this driver's own mapping of the shared memory, where the object's
    // writes show up without any frame being sent.
    auto mapped = regions_.find(recorded.handle);
    if (mapped == regions_.end()) return Differ(check->deliveredNs, what + "the object has none");
    const link::SharedMemory& memory = mapped->second.memory;
    // Only a mapping that is too small counts as a difference; a larger one is compared over the
    // recorded length. This test also keeps the mismatch below from reading past the mapping.
    if (memory.size() < recorded.bytes.size()) {
      return Differ(check->deliveredNs, what + "it holds " + std::to_string(memory.size()) +
                                            " bytes, recorded " +
                                            std::to_string(recorded.bytes.size()));
    }
    const auto at = std::mismatch(recorded.bytes.begin(), recorded.bytes.end(), memory.data());
    if (at.first != recorded.bytes.end()) {
      return Differ(check->deliveredNs,
                    what + "offset " + std::to_string(at.first - recorded.bytes.begin()) + " is " +
                        HexText(*at.second, 2) + ", recorded " + HexText(*at.first, 2));
    }
    check = checks_.erase(check);
  }
  return true;
}

// Compares the receiver, then the selector, then the bytes, and reports the first that is wrong.
// Region contents are not compared here but queued, since the object may still write to them
// before the recorded delivery.
bool Replayer::MatchSent(OID target, int32_t selector, std::span<const uint8_t> bytes) {
  if (nextSent_ >= script_.sent.size()) {
    return Differ(nowNs_, script_.name + " sent a message to " + script_.NameOf(target) +
                              " (selector " + std::to_string(selector) +
                              ") that the recording does not have");
  }
  // The increment comes before the text is built, so the entry at index 0 is called message 1.
  const ReplayMessage& recorded = script_.sent[nextSent_++];
  const std::string what = "message " + std::to_string(nextSent_) + " of " + script_.name +
                           " (to " + script_.NameOf(recorded.head.receiver) + ", selector " +
                           std::to_string(recorded.head.selector) + "): ";
  if (target != recorded.head.receiver) {
    return Differ(recorded.head.sentNs, what + "sent to " + script_.NameOf(target));
  }
  if (selector != recorded.head.selector) {
    return Differ(recorded.head.sentNs, what + "selector is " + std::to_string(selector));
  }
  if (std::string differ = BytesDiffer(bytes, recorded.bytes); !differ.empty()) {
    return Differ(recorded.head.sentNs, what + differ);
  }
  for (const ReplayRegion& region : recorded.regions) {
    // Only pairs of receiver and handle that are in script_.mapped get a check.
    if (!script_.mapped.count({recorded.head.receiver, region.handle})) continue;
    checks_.push_back({recorded.head.startNs, recorded.head.seq, recorded.head.receiver, &region});
  }
  return true;
}

// Replies are paired by order and compared by bytes alone; the recorded receiver only appears in
// the text.
bool Replayer::MatchReply(std::span<const uint8_t> bytes) {
  if (nextReply_ >= script_.replies.size()) {
    return Differ(nowNs_, script_.name + " replied where the recording has no reply");
  }
  const record::ReplayReply& recorded = script_.replies[nextReply_++];
  if (std::string differ = BytesDiffer(bytes, recorded.bytes); !differ.empty()) {
    return Differ(recorded.head.timeNs, "reply " + std::to_string(nextReply_) + " of " +
                                            script_.name + " (to " +
                                            script_.NameOf(recorded.head.to) + "): " + differ);
  }
  return true;
}

// Answers with the recorded result, words and payload. The replay has to supply the descriptor
// itself, for the two region operations and for FinishStartup, and only where the recorded result
// is kKernelOk.
bool Replayer::Respond(const ReplayOperation& recorded) {
  const uint32_t(&words)[6] = recorded.head.words;
  int fd = -1;
  if (recorded.head.result == kKernelOk) {
    const auto op = static_cast<Op>(recorded.head.op);
    if (op == Op::NewSharedMemoryRegion || op == Op::AttachMemoryRegion) {
      const auto region = link::LoadWords<link::RegionWords>(words);
      auto mapped = regions_.find(region.handle);
      // A handle seen before reuses its memory, so creating a region and attaching it later reach
      // the same bytes. It also keeps the own flag of the operation that first made it.
      if (mapped == regions_.end()) {
        Result<link::SharedMemory> memory =
            link::SharedMemory::Create("zemra-replay-region", region.mappedSize);
        if (!memory.ok()) return Differ(recorded.head.timeNs, memory.error().message);
        // Contents from an earlier delivery go in before the descriptor is sent, so the object
        // finds them there from its first read.
        if (auto handed = handed_.find(region.handle); handed != handed_.end()) {
          std::memcpy(memory->data(), handed->second.data(),
                      std::min(memory->size(), handed->second.size()));
        }
        mapped = regions_
                     .emplace(region.handle,
                              Region{std::move(memory).value(), op == Op::NewSharedMemoryRegion})
                     .first;
      }
      fd = mapped->second.memory.fd();
    } else if (op == Op::FinishStartup) {
      // A negative descriptor means the page has not been created yet; a later FinishStartup would
      // get the same page again.
      if (endsPage_.fd() < 0) {
        Result<link::SharedMemory> page =
            link::SharedMemory::Create("zemra-replay-ends", link::kEndsPageBytes);
        if (!page.ok()) return Differ(recorded.head.timeNs, page.error().message);
        endsPage_ = std::move(page).value();
      }
      fd = endsPage_.fd();
    }
  }
  FrameHeader header{static_cast<uint32_t>(FrameKind::Response), 0, recorded.head.result, 0, {}};
  std::memcpy(header.args, words, sizeof header.args);
  link::SendFrame(host_->channel(), header, recorded.payload, fd);
  return true;
}

// Matches one request or Tell with the next recorded operation: the operation first, then its six
// words, then its payload, and last the message or reply it carries. Respond comes after all of
// these, so the object gets no answer to a request that differs.
bool Replayer::OnRequest(const FrameHeader& header, std::span<const uint8_t> payload, bool told) {
  // Null once the recorded operations are used up. That is a difference for a request, but not in
  // itself for a Tell.
  const ReplayOperation* recorded =
      nextOperation_ < script_.operations.size() ? &script_.operations[nextOperation_] : nullptr;
  const Op op = static_cast<Op>(header.op);
  const std::string asked = script_.name + " asked for " + OperationText(header.op);
  bool answered = false;  // the kernel's answer for it is in the recording
  // A Tell that does not match the next recorded operation leaves the cursor where it is, so that
  // entry still waits for a later frame.
  if (told) {
    // A Tell is recorded when the kernel answered it (to nobody). A Send told where the run
    // asked is the same Send: the run's credit ran out when another object ended.
    answered = recorded != nullptr && recorded->head.op == header.op &&
               ((recorded->head.flags & record::kReplayOperationTold) != 0 || op == Op::Send);
  } else {
    if (recorded == nullptr) {
      return Differ(nowNs_, asked + ", where the recording has no further operation");
    }
    // The leniency for Send works one way only: a request where the recording has a Tell is a
    // difference, even for Send.
    if (recorded->head.op != header.op || (recorded->head.flags & record::kReplayOperationTold)) {
      return Differ(recorded->head.timeNs,
                    asked + ", where the recording has " + OperationText(recorded->head.op));
    }
    answered = true;
  }
  if (answered) {
    ++nextOperation_;
    for (size_t i = 0; i < 6; ++i) {
      if (header.args[i] == recorded->head.args[i]) continue;
      return Differ(recorded->head.timeNs, asked + ": word " + std::to_string(i) + " is " +
                                               HexText(header.args[i], 8) + ", recorded " +
                                               HexText(recorded->head.args[i], 8));
    }
    // For operations that carry a message the payload is the message itself, which MatchSent or
    // MatchReply compares below.
    if (!link::CarriesMessage(op)) {
      if (std::string differ = BytesDiffer(payload, recorded->request); !differ.empty()) {
        return Differ(recorded->head.timeNs, asked + ": its payload's " + differ);
      }
    }
  }
  // An operation recorded as failed has no entry among the sent messages or replies, so matching
  // it would shift every later pair by one. A Tell without a recorded answer counts as taken, and
  // its message must be in the recording.
  const bool taken = !answered || recorded->head.result == kKernelOk;
  if (taken && (op == Op::Send || op == Op::Call || op == Op::SendForReply)) {
    const auto target = link::LoadWords<link::TargetArgs>(header.args);
    if (!MatchSent(target.target, target.selector, payload)) return false;
  }
  if (taken && op == Op::Reply && !MatchReply(payload)) return false;
  // A Tell gets no Response. Returning here also matters because recorded may be null for a Tell,
  // while past this point it cannot be.
  if (told) return true;
  if (!Respond(*recorded)) return false;
  // Startup ends with this answer and not with an EntryDone, so this is what lets the first
  // message go out.
  if (op == Op::FinishStartup) idle_ = true;
  return true;
}

bool Replayer::OnOneFrame(const FrameHeader& header, std::span<const uint8_t> payload) {
  switch (static_cast<FrameKind>(header.kind)) {
    case FrameKind::Request:
      return OnRequest(header, payload, false);
    case FrameKind::Tell:
      return OnRequest(header, payload, true);
    case FrameKind::EntryDone:
      // Gives the turn back to Run, which delivers the next input before it waits again.
      idle_ = true;
      return true;
    default:
      return Differ(nowNs_, script_.name + "'s object host sent a frame of kind " +
                                std::to_string(header.kind));
  }
}

bool Replayer::OnFrame(std::span<const uint8_t> frame) {
  // Holds the callback's last verdict, because one buffer may carry several frames and the fault
  // alone does not say that a frame differed.
  bool going = true;
  const link::FrameFault fault =
      link::WalkFrames(frame, [&](const FrameHeader& header, std::span<const uint8_t> payload) {
        return going = OnOneFrame(header, payload);
      });
  // Tested before the fault, since the difference has already been noted by then.
  if (!going) return false;
  if (fault == link::FrameFault::kNone) return true;
  return Differ(nowNs_, std::string(link::FrameFaultText(fault)));
}

// What the recording holds beyond the end of the replay.
bool Replayer::Leftovers() {
  // Leftovers are looked for by kind: operations, then messages, then replies. The one reported is
  // the first in that order, not necessarily the earliest in time.
  if (nextOperation_ < script_.operations.size()) {
    const ReplayOperation& o = script_.operations[nextOperation_];
    return Differ(o.head.timeNs, script_.name + " did not ask for " + OperationText(o.head.op) +
                                     ", which the recording has next");
  }
  if (nextSent_ < script_.sent.size()) {
    const ReplayMessage& m = script_.sent[nextSent_];
    return Differ(m.head.sentNs, script_.name + " did not send message " +
                                     std::to_string(nextSent_ + 1) + " (to " +
                                     script_.NameOf(m.head.receiver) + ", selector " +
                                     std::to_string(m.head.selector) + ")");
  }
  if (nextReply_ < script_.replies.size()) {
    const record::ReplayReply& r = script_.replies[nextReply_];
    return Differ(r.head.timeNs, script_.name + " did not send reply " +
                                     std::to_string(nextReply_ + 1) + " (to " +
                                     script_.NameOf(r.head.to) + ")");
  }
  // Null releases every check still waiting, such as those for messages delivered after the last
  // input.
  return CheckRegions(nullptr);
}

// Each turn of the loop sends at most one frame of its own, and only when the object is idle, then
// waits for one buffer from the object. It stops at a difference, at the end of the channel, on a
// timeout, or when the inputs run out for an object that was still loaded.
Result<ReplayOutcome> Replayer::Run(const std::string& imagePath,
                                    const std::string& objectHostPath) {
  Result<std::unique_ptr<ReplayHost>> started = ReplayHost::Start(imagePath, objectHostPath);
  if (!started.ok()) return started.error();
  host_ = std::move(started).value();
  bool ended = false;
  std::vector<uint8_t> frame;
  while (!difference_) {
    if (idle_ && !unloading_) {
      const ReplayMessage* next =
          nextInput_ < script_.inputs.size() ? &script_.inputs[nextInput_] : nullptr;
      // Must come before the delivery, while the regions still hold what the object left in them.
      if (!CheckRegions(next)) break;
      if (next != nullptr) {
        DeliverNext();
      } else if (script_.unloaded) {
        const FrameHeader unload{static_cast<uint32_t>(FrameKind::Unload), 0, 0, 0, {}};
        link::SendFrame(host_->channel(), unload, {});
        unloading_ = true;
      } else {
        break;  // the recording ends with the object still loaded
      }
    }
    pollfd ready{host_->channel().PollFd(), POLLIN, 0};
    // Only a timeout gives 0. The limit applies to each wait, so it starts afresh whenever
    // something arrives, and an interrupted poll simply goes on to TryReceive.
    if (poll(&ready, 1, kQuietLimitMs) == 0) {
      Differ(nowNs_, script_.name + " neither asked nor ended its message for " +
                         std::to_string(kQuietLimitMs / 1000) + " s");
      break;
    }
    int fd = -1;
    const link::Channel::Take take = host_->channel().TryReceive(&frame, &fd);
    if (take == link::Channel::Take::Nothing) continue;  // readable for nothing: wait again
    if (take == link::Channel::Take::End) {
      ended = true;
      break;
    }
    // The replay has no use for descriptors the object sends, and closing them keeps them from
    // piling up.
    if (fd >= 0) close(fd);
    if (!OnFrame(frame)) break;
  }
  if (ended) {
    const int status = host_->Wait();
    // A death by signal is a difference at any point, even after Unload was sent.
    if (WIFSIGNALED(status)) {
      Differ(nowNs_, script_.name + " crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
    } else if (!unloading_ && nextInput_ < script_.inputs.size()) {
      // An exit counts as early only while inputs are undelivered and Unload was not sent. After
      // the last delivery, Leftovers decides whether something is missing.
      Differ(nowNs_, script_.name + " ended (status " + std::to_string(WEXITSTATUS(status)) +
                         ") before the recording does");
    }
  }
  // The host goes first, yet the region checks in Leftovers still work, because regions_ holds the
  // driver's own mappings.
  host_.reset();
  // Skipped after a difference: the replay stopped early, so unused entries would say nothing new.
  if (!difference_) Leftovers();
  ReplayOutcome outcome;
  outcome.identical = !difference_;
  outcome.difference = difference_.value_or("");
  return outcome;
}

}  // namespace

Result<ReplayOutcome> RunReplay(const ReplayScript& script, const std::string& imagePath,
                                const std::string& objectHostPath) {
  // A fresh Replayer for each call, so no cursors, regions or pending checks carry over from one
  // replay to the next.
  return Replayer(script).Run(imagePath, objectHostPath);
}

}  // namespace zemra::replay
