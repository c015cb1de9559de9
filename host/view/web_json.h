// JSON as the dashboard and the Foxglove channels write it: fields in the order they are set,
// text from objects made safe first, and no '<' outside an escape.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/view/live_feed.h"
#include "host/view/view_state.h"

namespace zemra::view {

using Json = nlohmann::ordered_json;

// Text for a page or a panel: valid UTF-8 without control bytes.
inline Json SafeText(const std::string& text) {
  return SanitizeForTerminal(text);
}

// A '<' only ever stands inside a string, so escaping every one keeps "</script>" out of
// anything that embeds the JSON and leaves the document the same.
inline std::string DumpForPage(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// One connection's figures, as the dashboard and the /connections channel show them.
inline Json ConnectionJson(const ConnectionFigures& c) {
  return {{"subject", SafeText(c.subject)},
          {"observer", SafeText(c.observer)},
          {"name", SafeText(c.name)},
          {"joined", c.joined},
          {"notifies", c.notifies},
          {"readies", c.readies},
          {"bytes", c.bytes}};
}

}  // namespace zemra::view
