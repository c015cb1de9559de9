#include "host/sysobj/virtual_robot/virtual_robot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "comm/notify_record.h"
#include "host/link/host_services.h"
#include "host/sysobj/common/message_sender.h"
#include "host/sysobj/config/connection_file.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"

namespace zemra::sysobj {

VirtualRobot::VirtualRobot() : robot_(config::DefaultRobotDescription()) {}

uint64_t VirtualRobot::NowNs() const {
  uint64_t now = 0;
  if (const ZemraHostServices* services = HostServices()) services->Now(&now);
  return now;
}

OStatus VirtualRobot::OnInitialize(const OLifecycleEvent&) {
  const char* file = std::getenv("ZEMRA_ROBOT_FILE");
  if (file != nullptr && *file != '\0') {
    auto loaded = config::LoadRobotDescription(file);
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

void VirtualRobot::AskForMore() {
  if (observer_.SubjectCount() == 0 || player_.Held() >= 2) return;
  observer_.SignalReady();
}

void VirtualRobot::Notify(const void* message) {
  ONotifyRecord record;
  observer_.NotifyHandler(message, record);
  uint64_t now = NowNs();
  uint64_t startTick = (now + kFrameTickNs - 1) / kFrameTickNs;
  for (int32_t i = 0; i < record.dataCount; ++i) {
    RCRegion* region = record.RegionAt(i);
    if (region == nullptr || !region->HasStorage()) continue;
    Result<Playlist> checked = CheckCommandVector(region->Base(), region->Size(), robot_);
    if (!checked.ok()) {
      std::cout << "refused a command vector from " << record.subject << ": "
                << checked.error().message << std::endl;
      continue;
    }
    ReportSkipped(record.subject, checked.value().skipped);
    region->AddRef();
    held_.push_back(region);
    player_.Enqueue(std::move(checked).value(), region, startTick);
  }
  Advance();
  AskForMore();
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
  Advance();
}

void VirtualRobot::Advance() {
  const ZemraHostServices* services = HostServices();
  uint64_t now = NowNs();
  LedPlayer::Step step = player_.AdvanceTo(now / kFrameTickNs);
  for (const LedChange& change : step.changes) {
    if (services != nullptr)
      services->PublishLed(change.ledIndex, change.locator.c_str(), change.value);
  }
  for (LedPlayer::Token token : step.finished) {
    auto played = std::find(held_.begin(), held_.end(), token);
    if (played != held_.end()) {
      (*played)->DropRef();
      held_.erase(played);
    }
    if (services != nullptr) services->PublishVectorPlayed(player_.Played());
  }
  if (!step.finished.empty()) AskForMore();
  if (step.nextTick && services != nullptr) {
    uint64_t at = *step.nextTick * kFrameTickNs;
    ++timerGeneration_;
    services->SetTimer(at > now ? at - now : 0, kRobotTickSelector, timerGeneration_);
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
