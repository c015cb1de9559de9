// The web view's page: one self-contained HTML document (inline style and script, nothing
// fetched from elsewhere) that draws the robot's head and a timeline of the LEDs, fed live by
// the server-sent events of /events (see web_view.h for what they carry).
#pragma once

#include <string_view>

namespace zemra::view {

std::string_view WebPageHtml();

}  // namespace zemra::view
