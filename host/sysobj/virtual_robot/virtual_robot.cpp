#include "host/sysobj/virtual_robot/virtual_robot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "comm/notify_record.h"
#include "host/link/host_services.h"
#include "host/sysobj/common/held_file.h"
#include "host/sysobj/common/message_sender.h"
#include "host/sysobj/config/connection_file.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"
#include "shm/region_mapping_table.h"

namespace zemra::sysobj {

VirtualRobot::VirtualRobot() : robot_(config::DefaultRobotDescription()) {}

uint64_t VirtualRobot::NowNs() const {
  uint64_t now = 0;
  if (const ZemraHostServices* services = HostServices()) services->Now(&now);
  return now;
}

OStatus VirtualRobot::OnInitialize(const OLifecycleEvent&) {
  Result<std::optional<HeldFile>> held = ReadHeldFile();
  if (!held.ok()) {
    std::cout << held.error().Text() << std::endl;
    return StatusFailed;
  }
  if (held.value().has_value()) {
    auto loaded = config::ParseRobotDescription(held.value()->text, held.value()->name);
    if (!loaded.ok()) {
      std::cout << loaded.error().Text() << std::endl;
      return StatusFailed;
    }
    robot_ = loaded.value();
  }
  observer_.SetNotify({myOID, kRobotNotifySelector});
  OStatus registered =
      RegisterServiceEntry({myOID, kRobotConnectSelector}, config::kVirtualRobotObserverService);
  if (registered != StatusOk) {
    std::cout << "observer not registered with the service manager: status " << registered
              << std::endl;
  }
  return StatusOk;
}

OStatus VirtualRobot::OnStop(const OLifecycleEvent&) {
  ++timerGeneration_;  // a tick that is still on its way finds nothing to do
  armedTick_.reset();
  // The LEDs stay as they are now: frames published ahead are not shown.
  if (const ZemraHostServices* services = HostServices()) services->DropLedsAhead();
  return StatusOk;
}

void VirtualRobot::OpenPrimitive(const void* message) {
  auto request = LoadLayout<OOpenPrimitiveRequest>(message);
  OOpenPrimitiveReply reply{kOpenPrimitiveReplyType, StatusOk, -1};
  if (request.type != kOpenPrimitiveRequestType) {
    reply.status = StatusWrongMessage;
  } else {
    size_t length = strnlen(request.locator, sizeof request.locator);
    const config::Primitive* primitive =
        length < sizeof request.locator
            ? robot_.FindByLocator(std::string_view(request.locator, length))
            : nullptr;
    if (primitive == nullptr) {
      reply.status = StatusInvalidArgument;
    } else {
      reply.primitiveId = primitive->id;
    }
  }
  Reply(&reply, sizeof reply);
}

void VirtualRobot::ClosePrimitive(const void* message) {
  int32_t id = ReadSignedWord(message, 2);
  ReplyStatus(robot_.FindById(id) != nullptr ? StatusOk : StatusInvalidArgument);
}

void VirtualRobot::Connect(const void* message) {
  observer_.ConnectHandler(message, StatusOk);
  AskForMore();
}

bool VirtualRobot::Asked(const OEntryAddress& subject) const {
  return std::find(asked_.begin(), asked_.end(), subject) != asked_.end();
}

void VirtualRobot::AskForMore() {
  const OObserver::SubjectList& subjects = observer_.Subjects();
  // A subject that is gone answers no more.
  std::erase_if(asked_, [this](const OEntryAddress& s) {
    return observer_.findSubject(s) == observer_.Subjects().end();
  });
  const size_t count = subjects.size();
  for (size_t turn = 0; turn < count && held_.size() + asked_.size() < kMaxHeldVectors; ++turn) {
    const size_t at = (nextAsk_ + turn) % count;
    const OEntryAddress subject = std::next(subjects.begin(), static_cast<ptrdiff_t>(at))->subject;
    if (Asked(subject)) continue;
    asked_.push_back(subject);
    nextAsk_ = at + 1;
    observer_.SignalReady(subject);
  }
}

bool VirtualRobot::HoldsReleased(const OEntryAddress& subject) const {
  const auto& entries = observer_.Data().Entries();
  return std::any_of(entries.begin(), entries.end(), [&](const ODataEntry& entry) {
    return entry.subject == subject && entry.region->ReferenceCount() == 1;
  });
}

void VirtualRobot::GiveBack(const OEntryAddress& subject, int32_t protocol) {
  AskForMore();
  if (!HoldsReleased(subject)) return;  // nothing is due, or the ask just made carried it
  auto connected = observer_.findSubject(subject);
  const bool isConnected = connected != observer_.Subjects().end();
  if (isConnected && Asked(subject) && held_.size() < kMaxHeldVectors) {
    // It owes an answer to an earlier ask: this ready carries the regions and renews that ask.
    asked_.push_back(subject);
    observer_.SignalReady(subject);
    return;
  }
  std::erase(asked_, subject);  // a not-ready signal withdraws every ask
  if (!isConnected && protocol < 0) return;
  OSubjectInfo info =
      isConnected ? *connected : OSubjectInfo{subject, static_cast<ODataProtocol>(protocol)};
  observer_.SendReady(NotReadySignal, info);
}

void VirtualRobot::SayOnce(Refusal kind, const OEntryAddress& subject, const std::string& line) {
  if (refusalsSaid_.insert({kind, subject.oid, subject.selector}).second) {
    std::cout << line << std::endl;
  }
}

void VirtualRobot::Notify(const void* message) {
  ONotifyRecord record;
  if (observer_.NotifyHandler(message, record) != StatusOk) return;
  auto ask = std::find(asked_.begin(), asked_.end(), record.subject);
  const bool asked = ask != asked_.end();
  if (asked) asked_.erase(ask);  // one answer for each ask
  std::vector<ORegionHandle> handles;
  for (int32_t i = 0; i < record.dataCount; ++i) {
    if (const RCRegion* region = record.RegionAt(i)) handles.push_back(region->Handle());
  }
  Take(record, asked);
  Advance();
  // Refused or not, nothing stays here that is not held for playing.
  GiveBack(record.subject, record.protocol);
  // What went back leaves this object's mappings at once (a region that a held vector lies
  // in stays): a sender of refused notifies must not fill them until it disconnects.
  SHManager table;
  for (ORegionHandle handle : handles) table.ReleaseMapping(handle);
}

void VirtualRobot::Take(const ONotifyRecord& record, bool asked) {
  std::ostringstream source;
  source << record.subject;
  if (!asked) {
    SayOnce(Refusal::kNotAsked, record.subject,
            "refused a notify from " + source.str() + " that was not asked for: given back");
    return;
  }
  uint64_t startTick = (NowNs() + kFrameTickNs - 1) / kFrameTickNs;
  for (int32_t i = 0; i < record.dataCount; ++i) {
    RCRegion* region = record.RegionAt(i);
    if (region == nullptr || !region->HasStorage()) continue;
    if (held_.size() >= kMaxHeldVectors) {
      SayOnce(Refusal::kBeyondHeld, record.subject,
              "refused a command vector from " + source.str() + ": holding " +
                  std::to_string(kMaxHeldVectors) + " already");
      continue;
    }
    std::optional<uint32_t> records = CommandCountOf(region->Base(), region->Size());
    Result<Playlist> checked = CheckCommandVector(region->Base(), region->Size(), robot_);
    if (!checked.ok()) {
      const std::string line =
          "refused a command vector from " + source.str() + ": " + checked.error().message;
      // A sender over the cap is said once: it would say the same of every vector.
      if (records && *records > kMaxCommandRecords) {
        SayOnce(Refusal::kOverCap, record.subject, line);
      } else {
        std::cout << line << std::endl;
      }
      continue;
    }
    ReportSkipped(record.subject, checked.value().skipped);
    region->AddRef();
    held_.push_back(region);
    player_.Enqueue(std::move(checked).value(), region, startTick);
  }
}

void VirtualRobot::ReportSkipped(const OEntryAddress& source,
                                 const std::vector<SkippedRecord>& skipped) {
  if (skipped.empty() || !skipReported_.insert({source.oid, source.selector}).second) return;
  std::cout << "command vectors from " << source << ": skipping records without a primitive:";
  for (size_t i = 0; i < skipped.size(); ++i) {
    std::cout << (i == 0 ? " " : ", ") << skipped[i].index << " (ID " << skipped[i].primitiveId
              << ")";
  }
  std::cout << std::endl;
}

void VirtualRobot::Tick(const void* message) {
  if (MessageSender() != kKernelOID) return;
  auto timer = LoadLayout<TimerMessage>(message);
  if (timer.type != kTimerMessageType || timer.cookie != timerGeneration_) return;
  armedTick_.reset();
  Advance();
}

namespace {

// One tick's changes are one moment: one publication for all of them, delayNs from now.
void PublishChanges(const ZemraHostServices& services, const std::vector<LedChange>& changes,
                    uint64_t delayNs) {
  if (changes.empty()) return;
  std::vector<ZemraLedState> leds;
  leds.reserve(changes.size());
  for (const LedChange& change : changes) {
    leds.push_back({change.ledIndex, change.value, change.locator.c_str()});
  }
  services.PublishLeds(delayNs, leds.data(), static_cast<uint32_t>(leds.size()));
}

}  // namespace

void VirtualRobot::Advance() {
  const ZemraHostServices* services = HostServices();
  uint64_t now = NowNs();
  // The player has been taken through what went ahead already, and never goes back.
  const uint64_t tick = std::max(now / kFrameTickNs, aheadTick_);
  LedPlayer::Step step = player_.AdvanceTo(tick);
  if (services != nullptr) PublishChanges(*services, step.changes, 0);
  // The frames of the vector in front are known to its end: they go ahead, for the kernel to
  // show on time, and the robot wakes only where the vector ends. Before anything is given
  // back, so that they are all told before any other request of this moment.
  const std::optional<uint64_t> end = player_.FrontEnd();
  while (services != nullptr && step.nextTick && end && *step.nextTick < *end) {
    const uint64_t at = *step.nextTick;
    LedPlayer::Step ahead = player_.AdvanceTo(at);
    PublishChanges(*services, ahead.changes, at * kFrameTickNs - now);
    aheadTick_ = at;
    step.nextTick = ahead.nextTick;
  }
  std::vector<OEntryAddress> sources;
  for (LedPlayer::Token token : step.finished) {
    auto played = std::find(held_.begin(), held_.end(), token);
    if (played != held_.end()) {
      sources.push_back(observer_.Data().SubjectOf(*played));
      (*played)->DropRef();
      held_.erase(played);
    }
    if (services != nullptr) services->PublishVectorPlayed(player_.Played());
  }
  if (!step.finished.empty()) AskForMore();
  for (const OEntryAddress& source : sources) GiveBack(source, -1);
  if (step.nextTick && step.nextTick != armedTick_ && services != nullptr) {
    uint64_t at = *step.nextTick * kFrameTickNs;
    ++timerGeneration_;
    const int32_t set =
        services->SetTimer(at > now ? at - now : 0, kRobotTickSelector, timerGeneration_);
    armedTick_ = set == kKernelOk ? step.nextTick : std::nullopt;
  }
}

void AnswerDataCall(const void*) {
  ODataRequest reply{kDataRequestType, StatusUnknownCommand, -1, -1, -1, 0, 0, 0, {}};
  Reply(&reply, sizeof reply);
}

void ReportOneWayRequest(const void* message) {
  std::cout << "one-way request of type " << ReadWord(message, 0) << " not acted on" << std::endl;
}

}  // namespace zemra::sysobj
