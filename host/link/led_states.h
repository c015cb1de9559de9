// The payload of one publication of a moment's LED changes (PublishKind::Leds, operations.h):
// one record per LED, back to back, each an LedStateRecord followed by locatorSize bytes of
// its locator (no NUL, no padding). The object host encodes it, the kernel decodes it; a
// payload is decoded whole or not at all, so that a bad one changes no view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace zemra::link {

// Layout (little-endian words): index, value, locatorSize.
struct LedStateRecord {
  int32_t index;
  int32_t value;
  uint32_t locatorSize;
};
static_assert(sizeof(LedStateRecord) == 12);
static_assert(offsetof(LedStateRecord, index) == 0);
static_assert(offsetof(LedStateRecord, value) == 4);
static_assert(offsetof(LedStateRecord, locatorSize) == 8);

// A locator is cut to this many bytes, as a single LED's publication cuts it.
inline constexpr uint32_t kMaxLocatorBytes = 256;

struct LedState {
  int32_t index;
  int32_t value;
  std::string locator;
  bool operator==(const LedState&) const = default;
};

// Appends one LED's record; the locator is cut to kMaxLocatorBytes.
void AppendLedState(std::vector<uint8_t>* payload, int32_t index, int32_t value,
                    std::string_view locator);

// The `count` LEDs of a payload, in their order. An error when the records do not fill the
// payload exactly or a locator is longer than kMaxLocatorBytes.
Result<std::vector<LedState>> DecodeLedStates(std::span<const uint8_t> payload, uint32_t count);

}  // namespace zemra::link
