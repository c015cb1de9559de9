// OEntryAddress: one entry (selector) of one object. {kNoOID, -1} is "not set".
#pragma once

#include <cstdint>
#include <ostream>

#include "runtime/types.h"

struct OEntryAddress {
  OID oid = kNoOID;
  int32_t selector = -1;

  bool operator==(const OEntryAddress&) const = default;
};

// Writes 32-bit identifiers (OIDs, handles) the way pointers print: 0x and lower-case hex.
struct PointerForm {
  uint32_t value;
};
std::ostream& operator<<(std::ostream& os, PointerForm p);

// Prints "(OID:0x2a ,Sel:4)": the OID in pointer form, the selector as an unsigned number in
// the stream's current base. Writes no line end.
std::ostream& operator<<(std::ostream& os, const OEntryAddress& address);
