// The web view: the dashboard on 127.0.0.1 (never another address), served by civetweb, which
// gives HTTP, server-sent events and WebSocket from one small, well-kept C library in Debian's
// archive, with request limits and idle timeouts built in, and needs no asynchronous code of
// ours (Boost.Beast would, for the same result). Its cost is a worker thread per open
// connection, so the pool is sized for hundreds of idle connections, and each one that sends
// no request in kIdleTimeoutMs is closed.
//
// OnEvent and the other feeds, called on the kernel's loop, only queue (live_queue.h); the
// view's own thread builds the dashboard (dashboard_model.h) and streams it to the pages.
// Paths:
//   GET /        the page (web_page.h)
//   GET /state   the current picture as one JSON object (the snapshot below)
//   GET /events  server-sent events: first "snapshot", then "led", "info", "console",
//                "problem", "object", "connections", "messages", "stats", "warning" as they
//                come, and "end" when the run is over; then the stream closes.
//   POST /pause, /resume, /step   the run's commands (RunCommand), answered 204 once handed
//                over; 403 unless the request comes from the dashboard itself (local_origin.h),
//                409 when the run takes no commands.
// JSON of the events (times in nanoseconds of the run's clock; text made safe first):
//   snapshot {"timeNs","vectors","power":"on"|"off"|"?","status","problems",
//             "names":[locators],"leds":[0|1],"baseline":[0|1],"changes":[[t,i,v]],
//             "objects":[{"name","state"}],"connections":[connection],"messageCount",
//             "messages":[message],"console":[{"object","text"}],"problemLines":[text],
//             "warnings":[text],"stats":statistics or null}
//             changes holds the last LED changes (at most historyLimit), baseline the LEDs
//             before the first of them; messages the last messages; problemLines the last
//             problem lines.
//   led         {"timeNs","index","value":0|1}
//   info        {"timeNs","vectors","power","status","problems","paused"}
//   console     {"timeNs","object","text"}
//   problem     {"timeNs","vectors","power","status","problems","text"}: one problem line
//   object      {"timeNs","name","state"}: loaded, started, stopped, crashed or ended
//   connections {"timeNs","connections":[connection]}: the whole table
//       connection {"subject","observer","name","joined","notifies","readies","bytes"}
//   messages    {"count","messages":[message]}: the messages since the last such event
//       message {"timeNs","seq","from","to","kind","size","reply"}
//   stats       statistics (stats_json.h), about once a second of run time
//   warning     {"timeNs","text"}: a live check's warning line (it is also a console line)
//   end         {"timeNs"}
// status is the run's progress ("started"), or "problem (N)" once a problem came; problems
// is how many came. Any other path is 404, any other method 405, a request head over 8 KiB
// or one that is not HTTP 400; a stream whose client does not keep up (more than 1 MiB
// unsent) is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/live_queue.h"

namespace zemra::view {

// Pause holds the run, Resume lets it go, Step lets it go to the next LED frame.
enum class RunCommand { Pause, Resume, Step };
using RunCommands = std::function<void(RunCommand)>;  // called on a server worker

class WebView : public QueuedLiveSink {
 public:
  static constexpr int kIdleTimeoutMs = 5000;

  explicit WebView(std::vector<std::string> ledNames, size_t historyLimit = 4096);
  ~WebView() override;  // stops the server if it still runs
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Where the page's buttons go; REQUIRES: before Start.
  void SetCommands(RunCommands commands);
  // Listens on 127.0.0.1:port (0: a free port the system picks), or says why it cannot;
  // REQUIRES: not started before.
  Status Start(uint16_t port);
  // The port listened on, once started.
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/", once started.
  std::string Url() const;

  // Sends "end" to every page, closes the streams, and stops the server.
  void Finish(uint64_t endTimeNs) override;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

}  // namespace zemra::view
