// ONotifyRecord: what the observer fills for the application from one notify message. The
// caller provides it and sets index; the observer writes the rest. The record holds no
// references: the regions in it are held by the observer's DataManager, so an application that
// wants to keep one past its next ready signal calls AddRef and later DropRef on it.
#pragma once

#include <cstdint>

#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "runtime/entry_address.h"

class RCRegion;

struct ONotifyRecord {
  int32_t index = 0;
  OEntryAddress subject;
  int32_t protocol = -1;
  int32_t dataCount = 0;
  int32_t notifyCount = 0;
  RCRegion* data[kMaxNotifyEntries] = {};

  // data[i] while 0 <= i < dataCount and the region is alive (count above 0), else null.
  RCRegion* RegionAt(int32_t i) const;
  // Base() of RegionAt(i), or null.
  void* DataAddressAt(int32_t i) const;
  // One static array of 13 addresses shared by every record of the image; each call
  // overwrites its first dataCount slots.
  void** AllDataAddresses() const;
};
