/*
 * Moves each identifier between a free and a used list, so the two counts add up to 32 after each
 * Acquire or Release.
 */
#include "platform/request_id_table.h"

#include "runtime/init_order.h"

ORequestIdTable::ORequestIdTable() {
  // The address is cut to 32 bits; the 32 values stay distinct.
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  for (uint32_t i = 0; i < kSize; ++i) freeIds.PushBack(static_cast<int32_t>(base + i));
}

int32_t ORequestIdTable::Acquire() {
  if (freeIds.Count() == 0) return -1;
  int32_t identifier = *freeIds.Begin();
  freeIds.PopFront();
  usedIds.PushBack(identifier);
  return identifier;
}

OStatus ORequestIdTable::Release(int32_t identifier) {
  for (auto it = usedIds.Begin(); it != usedIds.End(); ++it) {
    if (*it == identifier) {
      // Returning right after the erase matters: the loop must not advance an iterator whose
      // element is gone.
      usedIds.Erase(it.Place());
      freeIds.PushBack(identifier);
      return StatusOk;
    }
  }
  return StatusUnknownRequest;
}

ZEMRA_INIT_ORDER(ZEMRA_INIT_REQUEST_TABLE) ORequestIdTable requestIdTable;
