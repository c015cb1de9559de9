// The view channels of a recording: topics, their JSON schemas (as Foxglove reads a
// "jsonschema" schema with "json" messages) and the JSON of each message. One place for
// every view channel's shape, so that other writers of the same channels agree with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zemra::record {

struct ViewChannel {
  const char* topic;
  const char* schemaName;
  const char* schema;  // JSON Schema text
};

// One message per LED frame, all of the robot's LEDs: {"leds": [{"locator", "on", "value"}]}.
extern const ViewChannel kLedChannel;
// One message per console line: {"object", "text"}.
extern const ViewChannel kConsoleChannel;
// One message per change of an object's state: {"object", "oid", "state"}.
extern const ViewChannel kObjectStateChannel;

struct LedState {
  std::string locator;
  int32_t value = 0;
};

std::string LedFrameJson(const std::vector<LedState>& leds);
std::string ConsoleLineJson(const std::string& object, const std::string& text);
std::string ObjectStateJson(const std::string& object, uint32_t oid, const std::string& state);

}  // namespace zemra::record
