/*
 * Formats OIDs in a local buffer, so their hex form does not depend on the stream's base, as the
 * selector's does.
 */
#include "runtime/entry_address.h"

#include <cstdio>

std::ostream& operator<<(std::ostream& os, PointerForm p) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(p.value));
  return os << text;
}

std::ostream& operator<<(std::ostream& os, const OEntryAddress& address) {
  return os << "(OID:" << PointerForm{address.oid} << " ,Sel:"
            << static_cast<uint32_t>(address.selector) << ")";
}
