// OServiceManagerProxy: the client of "OServiceManager", with which objects register their
// entries under service names. Every request is a Call answered by an 8-byte OStatusReply.
// Not found: StatusNoSystemObject, nothing sent. A failed Call logs one line and yields
// StatusFailed. A refusal comes back as the service manager's status, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_object_proxy.h"
#include "runtime/entry_address.h"
#include "runtime/types.h"

// The type words of the two requests that carry one; the proxy writes them and the service
// manager checks them.
inline constexpr int32_t kRegisterServiceEntryType = 9;
inline constexpr int32_t kCleanUpServiceEntriesType = 4;

// Selector 4, 140 bytes: type 9, entry OID, entry selector, NUL-terminated name (128 bytes).
struct ORegisterServiceEntryRequest {
  int32_t type;
  OID entryOid;
  int32_t entrySelector;
  char name[128];
};
static_assert(sizeof(ORegisterServiceEntryRequest) == 140);
static_assert(offsetof(ORegisterServiceEntryRequest, type) == 0);
static_assert(offsetof(ORegisterServiceEntryRequest, entryOid) == 4);
static_assert(offsetof(ORegisterServiceEntryRequest, entrySelector) == 8);
static_assert(offsetof(ORegisterServiceEntryRequest, name) == 12);

// Selector 5, 8 bytes: type 4, the OID whose entries are dropped.
struct OCleanUpServiceEntriesRequest {
  int32_t type;
  OID oid;
};
static_assert(sizeof(OCleanUpServiceEntriesRequest) == 8);
static_assert(offsetof(OCleanUpServiceEntriesRequest, type) == 0);
static_assert(offsetof(OCleanUpServiceEntriesRequest, oid) == 4);

class OServiceManagerProxy : public OSystemObjectProxy {
 public:
  static constexpr int32_t kRegisterSelector = 4;
  static constexpr int32_t kCleanUpSelector = 5;
  static constexpr int32_t kConnectSelector = 6;
  static constexpr int32_t kDisconnectSelector = 7;

  // StatusOk, or StatusNoSystemObject with the OID -1.
  OStatus Resolve() override;

  // A null name, or one of 128 characters or more (it would not fit the field with its
  // terminator), sends nothing and yields StatusInvalidArgument.
  OStatus RegisterServiceEntry(const OEntryAddress& entry, const char* name);
  OStatus CleanUpServiceEntriesOf(OID owner);
  OStatus Connect();
  OStatus Disconnect();

  OID Oid() const { return oid; }

 private:
  OStatus Request(const char* method, int32_t selector, const void* request, uint32_t size);

  OID oid = kNoOID;
};
