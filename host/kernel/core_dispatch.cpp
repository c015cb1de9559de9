// Frames from an object: every request is checked against the object's rights here, in one
// place, before its operation's handler runs; the table of operations names the handlers,
// so that an operation without one does not build.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/kernel/core.h"
#include "host/link/frame_walk.h"

namespace zemra::kernel {

void Core::RespondWords(CoreObject& object, int32_t result, const uint32_t (&words)[6],
                        std::span<const uint8_t> payload, int fd) {
  if (!options_.sinks.empty()) TapAnswer(object, result, words, payload);
  if (object.link != nullptr && answering_) object.link->Respond(result, words, payload, fd);
  // A host tells only what it knows the kernel takes; a refusal it cannot hear is said here
  // (a refused right has its own line already).
  if (!answering_ && result != kKernelOk && result != kKernelAccessDenied && object.answering &&
      object.toldRefused.insert(*object.answering).second) {
    const link::OperationInfo* operation =
        link::FindOperation(static_cast<uint32_t>(*object.answering));
    Report("zemra: " + Quoted(object.name) + " told " +
           std::string(operation != nullptr ? operation->name : "an operation") +
           " one way and the kernel refused it with status " + std::to_string(result));
  }
  if (fd >= 0) close(fd);
}

void Core::OnFrame(OID oid, std::span<const uint8_t> frame, int fd) {
  if (fd >= 0) close(fd);  // an object host never sends descriptors
  serving_ = oid;
  const link::FrameFault fault = link::WalkFrames(
      frame, [&](const link::FrameHeader& header, std::span<const uint8_t> payload) {
        if (CoreObject* object = Get(oid)) BeforeFrame(*object);
        OnOneFrame(oid, header, payload);
        const CoreObject* object = Get(oid);
        return object != nullptr && !object->endedByKernel;
      });
  if (fault != link::FrameFault::kNone) {
    if (CoreObject* object = Get(oid)) Respond(*object, kKernelBadArgument);  // it waits for one
  }
  serving_ = kNoOID;
}

void Core::OnOneFrame(OID oid, const link::FrameHeader& header, std::span<const uint8_t> payload) {
  CoreObject* object = Get(oid);
  if (object == nullptr || object->endedByKernel) return;
  if (object->handling && !object->heardSinceDelivery) {
    // The handler runs now at the latest: a stalled object's moment is when it ran.
    object->heardSinceDelivery = true;
    object->startNs = std::max(object->startNs, NowNs());
  }
  switch (static_cast<link::FrameKind>(header.kind)) {
    case link::FrameKind::Request:
      return OnRequest(*object, header, payload);
    case link::FrameKind::Tell:
      answering_ = false;
      OnRequest(*object, header, payload);
      answering_ = true;
      return;
    case link::FrameKind::EntryDone:
      return OnEntryDone(*object);
    default:
      return Respond(*object, kKernelBadArgument);
  }
}

bool Core::Permitted(CoreObject& object, const link::OperationInfo& operation) {
  if ((operation.rights & ~object.rights) == 0) return true;
  if (object.refused.insert(operation.op).second) {
    Report("zemra: " + Quoted(object.name) + " may not use " + std::string(operation.name) +
           ": the kernel refused it");
  }
  return false;
}

bool Core::Faulted(CoreObject& object, const link::OperationInfo& operation) {
  const uint32_t count = ++object.asked[operation.op];
  for (const FaultPoint& fault : options_.faults) {
    if (fault.object != object.name || fault.operation != operation.name || fault.nth != count) {
      continue;
    }
    Report("zemra: fault: ended " + Quoted(object.name) + " at its request " +
           std::to_string(count) + " for " + std::string(operation.name));
    const OID oid = object.oid;
    object.endedByKernel = true;
    DropAhead(oid);  // nothing it published shows after its end
    if (options_.endObject) options_.endObject(oid);
    return true;
  }
  return false;
}

void Core::OnRequest(CoreObject& object, const link::FrameHeader& header,
                     std::span<const uint8_t> payload) {
  const link::OperationInfo* operation = link::FindOperation(header.op);
  if (operation == nullptr) return Respond(object, kKernelNotSupported);
  object.answering = operation->op;  // a refusal is an answer too
  std::memcpy(object.answeringArgs, header.args, sizeof object.answeringArgs);
  object.answeringPayload.clear();
  if (!options_.sinks.empty() && !link::CarriesMessage(operation->op)) {
    object.answeringPayload.assign(payload.begin(), payload.end());
  }
  if (!Permitted(object, *operation)) return Respond(object, kKernelAccessDenied);
  if (!options_.faults.empty() && Faulted(object, *operation)) return;
  switch (operation->op) {
#define ZEMRA_CORE_CASE(name, number, Args, Answer, rights) \
  case link::Op::name:                                      \
    return On##name(object, link::LoadWords<link::Args>(header.args), payload);
    ZEMRA_LINK_OPERATIONS(ZEMRA_CORE_CASE)
#undef ZEMRA_CORE_CASE
  }
  Respond(object, kKernelNotSupported);
}

}  // namespace zemra::kernel
