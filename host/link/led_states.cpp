/*
 * Packs LED states back to back into a byte payload and reads them back, each a fixed record
 * followed by its locator's bytes without a terminator. The number of LEDs is not in the payload,
 * so the reader must be given it.
 */
#include "host/link/led_states.h"

#include <algorithm>
#include <cstring>

namespace zemra::link {

void AppendLedState(std::vector<uint8_t>* payload, int32_t index, int32_t value,
                    std::string_view locator) {
  // Cut here because DecodeLedStates refuses the whole payload over one longer locator.
  locator = locator.substr(0, kMaxLocatorBytes);
  const LedStateRecord record{index, value, static_cast<uint32_t>(locator.size())};
  const size_t at = payload->size();
  payload->resize(at + sizeof record + locator.size());
  std::memcpy(payload->data() + at, &record, sizeof record);
  if (!locator.empty())
    std::memcpy(payload->data() + at + sizeof record, locator.data(), locator.size());
}

Result<std::vector<LedState>> DecodeLedStates(std::span<const uint8_t> payload, uint32_t count) {
  // Every record takes at least its header: a count beyond that is refused before anything
  // is reserved for it.
  if (count > payload.size() / sizeof(LedStateRecord)) {
    return Error(std::to_string(count) + " LEDs do not fit in " + std::to_string(payload.size()) +
                 " bytes");
  }
  std::vector<LedState> leds;
  leds.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    LedStateRecord record;
    // The check on count allowed for bare records; locators read since then may have used up the
    // bytes this one needs.
    if (payload.size() < sizeof record) return Error("LED " + std::to_string(i) + " is cut short");
    // Copied out, since locators of any length before it can leave the record unaligned.
    std::memcpy(&record, payload.data(), sizeof record);
    payload = payload.subspan(sizeof record);
    if (record.locatorSize > kMaxLocatorBytes || record.locatorSize > payload.size()) {
      return Error("LED " + std::to_string(i) + ": a locator of " +
                   std::to_string(record.locatorSize) + " bytes");
    }
    leds.push_back(
        {record.index, record.value,
         std::string(reinterpret_cast<const char*>(payload.data()), record.locatorSize)});
    payload = payload.subspan(record.locatorSize);
  }
  // Count and payload must agree exactly: a count of 0 passes only with an empty payload.
  if (!payload.empty()) return Error(std::to_string(payload.size()) + " bytes after the LEDs");
  return leds;
}

}  // namespace zemra::link
