#include "host/record/record_channels.h"

#include <nlohmann/json.hpp>

namespace zemra::record {

const ViewChannel kLedChannel{"/leds", "zemra.LedFrame", R"({
  "type": "object",
  "properties": {
    "leds": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "locator": {"type": "string"},
          "on": {"type": "boolean"},
          "value": {"type": "integer"}
        },
        "required": ["locator", "on", "value"]
      }
    }
  },
  "required": ["leds"]
})"};

const ViewChannel kConsoleChannel{"/console", "zemra.ConsoleLine", R"({
  "type": "object",
  "properties": {
    "object": {"type": "string"},
    "text": {"type": "string"}
  },
  "required": ["object", "text"]
})"};

const ViewChannel kObjectStateChannel{"/objects/state", "zemra.ObjectState", R"({
  "type": "object",
  "properties": {
    "object": {"type": "string"},
    "oid": {"type": "integer"},
    "state": {"type": "string", "enum": ["loaded", "initialized", "started", "stopped",
      "destroyed", "exiting", "unloaded", "ended", "crashed", "failed"]}
  },
  "required": ["object", "oid", "state"]
})"};

std::string LedFrameJson(const std::vector<LedState>& leds) {
  nlohmann::json list = nlohmann::json::array();
  for (const LedState& led : leds) {
    list.push_back({{"locator", led.locator}, {"on", led.value != 0}, {"value", led.value}});
  }
  return nlohmann::json{{"leds", list}}.dump();
}

// Object output need not be UTF-8; JSON must be.
std::string ConsoleLineJson(const std::string& object, const std::string& text) {
  return nlohmann::json{{"object", object}, {"text", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ObjectStateJson(const std::string& object, uint32_t oid, const std::string& state) {
  return nlohmann::json{{"object", object}, {"oid", oid}, {"state", state}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zemra::record
