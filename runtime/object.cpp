/*
 * Gives the application object its default behaviour: the On operations accept with StatusOk, and
 * the Handle operations here pass the On result to ReplyStatus, which sends it.
 */
#include "runtime/object.h"

#include "runtime/kernel.h"
#include "runtime/status_reply.h"

// The preset comes first so that it stands when the kernel gives no OID.
OObject::OObject() : myOID(kNoOID) { GetOwnOID(&myOID); }

OObject::~OObject() = default;

OStatus OObject::OnInitialize(const OLifecycleEvent&) { return StatusOk; }
OStatus OObject::OnStart(const OLifecycleEvent&) { return StatusOk; }
OStatus OObject::OnStop(const OLifecycleEvent&) { return StatusOk; }
OStatus OObject::OnDestroy(const OLifecycleEvent&) { return StatusOk; }

// Returns the kernel's code for the Reply, not the status.
int32_t ReplyStatus(OStatus status) {
  OStatusReply reply{2, status};
  return Reply(&reply, sizeof reply);
}

int32_t OObject::HandleInitialize(const OLifecycleEvent& event) {
  return ReplyStatus(OnInitialize(event));
}

int32_t OObject::HandleStart(const OLifecycleEvent& event) { return ReplyStatus(OnStart(event)); }

int32_t OObject::HandleStop(const OLifecycleEvent& event) { return ReplyStatus(OnStop(event)); }

// HandleDestroy and RegisterServiceEntry: platform/object_service_entries.cpp.
