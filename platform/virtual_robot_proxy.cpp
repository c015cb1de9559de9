/*
 * Builds the virtual robot's fixed-size messages and passes them on by Call or Send.
 * OpenPrimitive, ClosePrimitive and ExchangeData wait for the reply and return its status.
 * PostRecords and PostData go through PostWithId, which takes an identifier from requestIdTable,
 * writes it into the message and Sends it. After a successful Send the identifier stays in use
 * until ReleaseRequestId gives it back.
 */
#include "platform/virtual_robot_proxy.h"

#include <algorithm>
#include <cstring>

#include "platform/request_id_table.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"

OStatus OVirtualRobotProxy::Resolve() {
  if (FindObjectByName("OVirtualRobot", &oid) != 0) {
    oid = kNoOID;
    return StatusUnavailable;
  }
  return StatusOk;
}

OStatus OVirtualRobotProxy::EnsureResolved() {
  return oid == kNoOID ? Resolve() : StatusOk;
}

OStatus OVirtualRobotProxy::OpenPrimitive(const char* locator, int32_t* primitiveId) {
  if (primitiveId == nullptr) return StatusInvalidArgument;
  // Comes before the locator check, so without a virtual robot even a null locator yields
  // StatusUnavailable and leaves *primitiveId alone.
  if (OStatus status = EnsureResolved(); status != StatusOk) return status;
  if (locator == nullptr || strnlen(locator, kNameFieldBytes) == kNameFieldBytes) {
    *primitiveId = -1;
    return StatusInvalidArgument;
  }
  OOpenPrimitiveRequest request{kOpenPrimitiveRequestType, {}};
  std::strcpy(request.locator, locator);
  // Preset so that a reply left unwritten gives StatusUndefined and the ID -1, not primitive 0.
  OOpenPrimitiveReply reply{kOpenPrimitiveReplyType, StatusUndefined, 0};
  if (Call(oid, kOpenPrimitiveSelector, &request, sizeof request, &reply, sizeof reply) != 0) {
    *primitiveId = -1;
    return StatusFailed;
  }
  *primitiveId = reply.status == StatusOk ? reply.primitiveId : -1;
  return static_cast<OStatus>(reply.status);
}

OStatus OVirtualRobotProxy::ClosePrimitive(int32_t primitiveId) {
  if (OStatus status = EnsureResolved(); status != StatusOk) return status;
  OClosePrimitiveRequest request{kClosePrimitiveRequestType, 1, primitiveId};
  OStatusReply reply;
  if (Call(oid, kClosePrimitiveSelector, &request, sizeof request, &reply, sizeof reply) != 0) {
    return StatusFailed;
  }
  return reply.status;
}

// Relies on its callers for a resolved oid, a non-null requestId and an idOffset with room for
// four bytes behind it.
OStatus OVirtualRobotProxy::PostWithId(int32_t selector, void* request, uint32_t size,
                                       size_t idOffset, int32_t* requestId) {
  int32_t identifier = requestIdTable.Acquire();
  if (identifier == -1) {
    *requestId = -1;
    return StatusNoFreeSlot;
  }
  std::memcpy(static_cast<uint8_t*>(request) + idOffset, &identifier, sizeof identifier);
  if (Send(oid, selector, request, size) != 0) {
    // Without this, 32 failed Sends would use up the table.
    requestIdTable.Release(identifier);
    *requestId = 0;
    return StatusFailed;
  }
  *requestId = identifier;
  return StatusOk;
}

OStatus OVirtualRobotProxy::PostRecords(RecordEntry entry, const OEntryAddress& replyTo,
                                        const OPrimitiveRecord* records, uint32_t count,
                                        int32_t* requestId) {
  if (requestId == nullptr || (count > 0 && records == nullptr)) return StatusInvalidArgument;
  // The loop below stops at 8 records anyway, but recordCount would claim more than the message
  // holds.
  if (count > kMaxRequestRecords) return StatusTooLarge;
  // The enum's underlying type is int32_t, so a cast could bring in any other selector.
  if (entry != RecordEntry6 && entry != RecordEntry7 && entry != RecordEntry8) {
    return StatusInvalidArgument;
  }
  if (OStatus status = EnsureResolved(); status != StatusOk) return status;
  ORecordRequest request{kRecordRequestType, replyTo.oid, replyTo.selector, 0, count, {}};
  for (uint32_t i = 0; i < kMaxRequestRecords; ++i) {
    // With a count of 3, records 0 to 2 are copied and 3 to 7 read {1, 0, 0, 0}.
    request.records[i] = i < count ? records[i] : OPrimitiveRecord{{1, 0, 0, 0}};
  }
  return PostWithId(entry, &request, sizeof request, offsetof(ORecordRequest, requestId),
                    requestId);
}

OStatus OVirtualRobotProxy::ExchangeData(int32_t word, const void* data, uint32_t size,
                                         void* replyData, uint32_t replySize) {
  if (size > kMaxRequestData) return StatusTooLarge;
  if (size > 0 && data == nullptr) return StatusInvalidArgument;
  if (OStatus status = EnsureResolved(); status != StatusOk) return status;
  ODataRequest request{kDataRequestType, 1, word, -1, -1, 0, size, 0, {}};
  // With size 0 the data pointer may be null, which memcpy does not allow even for zero bytes.
  if (size > 0) std::memcpy(request.data, data, size);
  ODataRequest reply{kDataRequestType, 1, -1, -1, -1, 0, 0, 0, {}};
  if (Call(oid, kDataCallSelector, &request, sizeof request, &reply, sizeof reply) != 0) {
    return StatusFailed;
  }
  // Done whatever the reply's status is: a replySize of 16 copies 16 bytes, one of 500 copies 192.
  if (replyData != nullptr && replySize > 0) {
    std::memcpy(replyData, reply.data, std::min(replySize, kMaxRequestData));
  }
  return static_cast<OStatus>(reply.status);
}

OStatus OVirtualRobotProxy::PostData(int32_t word, const OEntryAddress& replyTo, const void* data,
                                     uint32_t size, int32_t* requestId) {
  // Here the null check precedes the size check: 200 bytes at a null pointer yield
  // StatusInvalidArgument, where ExchangeData yields StatusTooLarge.
  if (requestId == nullptr || (size > 0 && data == nullptr)) return StatusInvalidArgument;
  if (size > kMaxRequestData) return StatusTooLarge;
  if (OStatus status = EnsureResolved(); status != StatusOk) return status;
  ODataRequest request{kDataRequestType,
                       1,
                       word,
                       static_cast<int32_t>(replyTo.oid),
                       replyTo.selector,
                       0,
                       size,
                       0,
                       {}};
  if (size > 0) std::memcpy(request.data, data, size);
  return PostWithId(kDataSendSelector, &request, sizeof request, offsetof(ODataRequest, requestId),
                    requestId);
}

OStatus OVirtualRobotProxy::ReleaseRequestId(int32_t requestId) {
  return requestIdTable.Release(requestId);
}

OVirtualRobotProxy& VirtualRobotProxy() {
  // Built on the first call, so the proxy exists even when another file's static constructor asks
  // for it.
  static OVirtualRobotProxy proxy;
  return proxy;
}

namespace ZEMRA {

OStatus OpenPrimitive(const char* locator, int32_t* primitiveId) {
  return VirtualRobotProxy().OpenPrimitive(locator, primitiveId);
}

}  // namespace ZEMRA
