// The web view: a small HTTP server on 127.0.0.1 (never another address) with a page that
// shows the robot's head and a timeline of its LEDs live.
//
// The server runs on a thread of its own. OnEvent and Finish, called on the kernel's loop,
// only put the event into a queue and wake the server; the loop never waits for a browser.
// Paths:
//   GET /        the page (web_page.h)
//   GET /state   the current picture as one JSON object (the snapshot below)
//   GET /events  server-sent events: first "snapshot", then "led", "info", "console",
//                "problem" as they come, and "end" when the run is over; then the server closes.
// JSON of the events (times in nanoseconds of the run's clock; text made safe first):
//   snapshot {"timeNs","names":[locators],"leds":[0|1],"baseline":[0|1],"changes":[[t,i,v]],
//             "vectors","power":"on"|"off"|"?","status","problems",
//             "console":[{"object","text"}],"problemLines":[text]}
//             changes holds the last LED changes (at most historyLimit), baseline the LEDs
//             before the first of them; problemLines the last problem lines.
//   led      {"timeNs","index","value":0|1}
//   info     {"timeNs","vectors","power","status","problems"}
//   console  {"timeNs","object","text"}
//   problem  {"timeNs","vectors","power","status","problems","text"}: one problem line
// status is the run's progress ("started"), or "problem (N)" once a problem came; problems
// is how many came.
//   end      {"timeNs"}
// Any other path is 404, any other method 405, a request head over 8 KiB 431; answers other
// than /events close the connection. A client that does not keep up (more than 1 MiB unsent)
// is dropped; at most 64 clients at once, the others get 503.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/view_event.h"

namespace zemra::view {

class WebView : public ViewSink {
 public:
  explicit WebView(std::vector<std::string> ledNames, size_t historyLimit = 4096);
  ~WebView() override;  // stops the server if it still runs
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Listens on 127.0.0.1:port (0: a free port the system picks), or says why it cannot;
  // REQUIRES: not started before.
  Status Start(uint16_t port);
  // The port listened on, once started.
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/", once started.
  std::string Url() const;

  void OnEvent(const ViewEvent& event) override;
  // Sends "end" to every client, closes them, and stops the server.
  void Finish(uint64_t endTimeNs) override;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

}  // namespace zemra::view
