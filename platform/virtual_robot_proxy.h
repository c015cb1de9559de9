// OVirtualRobotProxy: the client of "OVirtualRobot", which drives the robot's primitives. The
// one instance is VirtualRobotProxy(), made on first use and destroyed at program exit; the
// platform API reaches the virtual robot only through it. Not found: StatusUnavailable and
// nothing sent. This proxy never logs; a failed kernel operation yields StatusFailed.
//
// The requests other than OpenPrimitive are not issued by anything in the image. Caller data
// longer than a message carries (192 bytes, 8 records) is refused with StatusTooLarge before
// anything is sent; replies are copied out only as far as they hold data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_object_proxy.h"
#include "runtime/entry_address.h"
#include "runtime/types.h"

// The type words of the virtual robot's requests and replies; the proxy writes them and the
// virtual robot checks them.
inline constexpr int32_t kOpenPrimitiveRequestType = 1024;
inline constexpr int32_t kOpenPrimitiveReplyType = 1025;
inline constexpr int32_t kClosePrimitiveRequestType = 1025;
inline constexpr int32_t kRecordRequestType = 1026;
inline constexpr int32_t kDataRequestType = 1027;  // also the type of the reply to selector 9

// Selector 4, 132 bytes: type 1024, NUL-terminated locator (128 bytes).
struct OOpenPrimitiveRequest {
  int32_t type;
  char locator[128];
};
static_assert(sizeof(OOpenPrimitiveRequest) == 132);
static_assert(offsetof(OOpenPrimitiveRequest, type) == 0);
static_assert(offsetof(OOpenPrimitiveRequest, locator) == 4);

// Reply to it, 12 bytes: type 1025, status, primitive ID.
struct OOpenPrimitiveReply {
  int32_t type;
  int32_t status;
  int32_t primitiveId;
};
static_assert(sizeof(OOpenPrimitiveReply) == 12);
static_assert(offsetof(OOpenPrimitiveReply, status) == 4);
static_assert(offsetof(OOpenPrimitiveReply, primitiveId) == 8);

// Selector 5, 12 bytes: 1025, 1, primitive ID.
struct OClosePrimitiveRequest {
  int32_t type;
  int32_t one;
  int32_t primitiveId;
};
static_assert(sizeof(OClosePrimitiveRequest) == 12);
static_assert(offsetof(OClosePrimitiveRequest, one) == 4);
static_assert(offsetof(OClosePrimitiveRequest, primitiveId) == 8);

// One of the eight records of a record request; unused ones read {1, 0, 0, 0}.
struct OPrimitiveRecord {
  int32_t words[4];
};
static_assert(sizeof(OPrimitiveRecord) == 16);

// Selectors 6 to 8, 148 bytes: 1026, reply entry, request identifier, record count, records.
struct ORecordRequest {
  int32_t type;
  OID replyOid;
  int32_t replySelector;
  int32_t requestId;
  uint32_t recordCount;
  OPrimitiveRecord records[8];
};
static_assert(sizeof(ORecordRequest) == 148);
static_assert(offsetof(ORecordRequest, replyOid) == 4);
static_assert(offsetof(ORecordRequest, replySelector) == 8);
static_assert(offsetof(ORecordRequest, requestId) == 12);
static_assert(offsetof(ORecordRequest, recordCount) == 16);
static_assert(offsetof(ORecordRequest, records) == 20);

// Selectors 9 and 10, 224 bytes; the reply to selector 9 has the same shape. Words 3 and 4
// are -1 in a Call and the reply entry in a Send; word 5 is 0 in a Call and the request
// identifier in a Send.
struct ODataRequest {
  int32_t type;    // 1027
  int32_t status;  // 1 in a request; the answer's status in a reply
  int32_t word;
  int32_t entryOid;
  int32_t entrySelector;
  int32_t requestId;
  uint32_t dataSize;
  uint32_t reserved;
  uint8_t data[192];
};
static_assert(sizeof(ODataRequest) == 224);
static_assert(offsetof(ODataRequest, status) == 4);
static_assert(offsetof(ODataRequest, word) == 8);
static_assert(offsetof(ODataRequest, entryOid) == 12);
static_assert(offsetof(ODataRequest, entrySelector) == 16);
static_assert(offsetof(ODataRequest, requestId) == 20);
static_assert(offsetof(ODataRequest, dataSize) == 24);
static_assert(offsetof(ODataRequest, data) == 32);

inline constexpr uint32_t kMaxRequestRecords = 8;
inline constexpr uint32_t kMaxRequestData = 192;

class OVirtualRobotProxy : public OSystemObjectProxy {
 public:
  static constexpr int32_t kOpenPrimitiveSelector = 4;
  static constexpr int32_t kClosePrimitiveSelector = 5;
  static constexpr int32_t kDataCallSelector = 9;
  static constexpr int32_t kDataSendSelector = 10;

  // The three entries that take record requests.
  enum RecordEntry : int32_t { RecordEntry6 = 6, RecordEntry7 = 7, RecordEntry8 = 8 };

  // StatusOk, or StatusUnavailable with the OID -1.
  OStatus Resolve() override;

  // Virtual robot not found: its status, *primitiveId untouched. A null locator, or one of
  // 128 characters or more: StatusInvalidArgument and -1. Otherwise the virtual robot's
  // status, and *primitiveId its primitive ID on StatusOk, else -1.
  OStatus OpenPrimitive(const char* locator, int32_t* primitiveId);

  OStatus ClosePrimitive(int32_t primitiveId);

  // Sends the first count records to a record entry; the answer will go to replyTo. On
  // success *requestId is the pending request's identifier. No free identifier: -1 and
  // StatusNoFreeSlot. Send failed: the identifier goes back, 0 and StatusFailed.
  OStatus PostRecords(RecordEntry entry, const OEntryAddress& replyTo,
                      const OPrimitiveRecord* records, uint32_t count, int32_t* requestId);

  // Calls selector 9 with the word and the data; copies up to replySize bytes of the reply's
  // data (at most 192) into replyData when it is given.
  OStatus ExchangeData(int32_t word, const void* data, uint32_t size, void* replyData,
                       uint32_t replySize);

  // Sends the word and the data to selector 10; identifiers as in PostRecords.
  OStatus PostData(int32_t word, const OEntryAddress& replyTo, const void* data, uint32_t size,
                   int32_t* requestId);

  // Gives a request identifier back: StatusOk, or StatusUnknownRequest.
  OStatus ReleaseRequestId(int32_t requestId);

  OID Oid() const { return oid; }

 private:
  OStatus EnsureResolved();
  // Sends an asynchronous request that carries an identifier at byte offset idOffset.
  OStatus PostWithId(int32_t selector, void* request, uint32_t size, size_t idOffset,
                     int32_t* requestId);

  OID oid = kNoOID;
};

OVirtualRobotProxy& VirtualRobotProxy();

namespace ZEMRA {

// Opens the primitive named by the locator (such as "PRM:/r1/c1/c2/c3/l1-LED2:l1") at the
// virtual robot; see OVirtualRobotProxy::OpenPrimitive.
OStatus OpenPrimitive(const char* locator, int32_t* primitiveId);

}  // namespace ZEMRA
