// ORequestIdTable: the identifiers of the virtual robot proxy's pending asynchronous requests.
// 32 distinct identifiers (the table's address plus 0 to 31) start out free; Acquire hands out
// the longest-free one and Release puts it back at the end of the free ones.
#pragma once

#include <cstdint>

#include "platform/bounded_list.h"
#include "runtime/status.h"

class ORequestIdTable {
 public:
  static constexpr int32_t kSize = 32;

  ORequestIdTable();

  // The identifier, or -1 when none is free.
  int32_t Acquire();
  // StatusOk, or StatusUnknownRequest when the identifier is not in use.
  OStatus Release(int32_t identifier);

  int32_t FreeCount() const { return freeIds.Count(); }
  int32_t UsedCount() const { return usedIds.Count(); }

 private:
  OList<int32_t, kSize> freeIds;
  OList<int32_t, kSize> usedIds;
};

// The image's one table, built with the runtime's statics.
extern ORequestIdTable requestIdTable;
