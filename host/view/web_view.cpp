// The web view's thread, which takes the queue and streams the dashboard's events, and the
// civetweb handlers, each on a worker of its own.
#include "host/view/web_view.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <civetweb.h>

#include "host/view/civet_server.h"
#include "host/view/dashboard_model.h"
#include "host/view/live_queue.h"
#include "host/view/local_origin.h"
#include "host/view/web_page.h"

namespace zemra::view {
namespace {

constexpr size_t kMaxUnsent = 1 << 20;
// A stream with nothing to say writes a comment this often, so a page that went away is noticed.
constexpr auto kStreamKeepAlive = std::chrono::seconds(5);
constexpr auto kEndGrace = std::chrono::seconds(1);

// One page's event stream; its handler's worker writes what the view's thread adds.
struct Stream {
  std::mutex mutex;
  std::condition_variable ready;
  std::string pending;
  bool over = false;     // the run's end is in pending: write it and close
  bool dropped = false;  // fell too far behind
};

bool WriteAll(mg_connection* conn, std::string_view text) {
  return text.empty() || mg_write(conn, text.data(), text.size()) == static_cast<int>(text.size());
}

}  // namespace

struct WebView::Server {
  Server(LiveQueue& fed, std::vector<std::string> names, size_t limit)
      : queue(fed), model(std::move(names), limit) {}

  LiveQueue& queue;
  RunCommands commands;
  uint16_t port = 0;
  std::unique_ptr<CivetServer> civet;
  std::thread thread;

  // Under mutex: the model, the streams, and whether the end has been taken from the queue.
  std::mutex mutex;
  DashboardModel model;
  std::vector<std::shared_ptr<Stream>> streams;
  std::condition_variable streamsGone;
  bool ended = false;
  uint64_t endedAtNs = 0;

  void Broadcast(const std::string& text, bool over) {
    for (const std::shared_ptr<Stream>& stream : streams) {
      std::lock_guard<std::mutex> lock(stream->mutex);
      stream->pending += text;
      if (stream->pending.size() > kMaxUnsent) stream->dropped = true;
      stream->over = stream->over || over;
      stream->ready.notify_one();
    }
  }

  // Takes everything queued, and the end once it has come. REQUIRES: mutex held.
  void Drain() {
    LiveQueue::Taken taken = queue.Take();
    std::string out;
    for (const LiveItem& item : taken.items) model.Apply(item, out);
    model.TakeMessages(out);
    if (!out.empty()) Broadcast(out, false);
    if (taken.finished && !ended) {
      ended = true;
      endedAtNs = taken.endTimeNs;
      Broadcast(model.End(endedAtNs), true);
    }
  }

  void Run() {
    for (;;) {
      queue.Wait(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(mutex);
      Drain();
      if (ended) return;
    }
  }

  int ServeEvents(mg_connection* conn) {
    auto stream = std::make_shared<Stream>();
    std::string first =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\nevent: snapshot\ndata: ";
    bool endedFirst = false;  // the run had ended: the snapshot and the end are all
    {
      std::lock_guard<std::mutex> lock(mutex);
      Drain();  // what was queued before the request shows in the snapshot
      first += model.Snapshot() + "\n\n";
      if (ended) {
        first += model.End(endedAtNs);
        endedFirst = true;
      } else {
        streams.push_back(stream);
      }
    }
    // Ends only after writing what came with the end: the end is taken with the rest of what
    // is pending, under the stream's lock, never seen apart from it.
    bool writing = WriteAll(conn, first) && !endedFirst;
    while (writing) {
      std::string out;
      bool over;
      {
        std::unique_lock<std::mutex> lock(stream->mutex);
        stream->ready.wait_for(lock, kStreamKeepAlive, [&] {
          return !stream->pending.empty() || stream->over || stream->dropped;
        });
        if (stream->dropped) break;
        out.swap(stream->pending);
        over = stream->over;
      }
      writing = WriteAll(conn, out.empty() && !over ? ":\n\n" : out);
      if (over) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
    if (streams.empty()) streamsGone.notify_all();
    return 200;
  }

  static std::optional<std::string_view> Header(mg_connection* conn, const char* name) {
    const char* value = mg_get_header(conn, name);
    if (value == nullptr) return std::nullopt;
    return value;
  }

  int ServeCommand(mg_connection* conn, std::string_view path) {
    std::optional<RunCommand> command;
    if (path == "/pause") command = RunCommand::Pause;
    if (path == "/resume") command = RunCommand::Resume;
    if (path == "/step") command = RunCommand::Step;
    if (!command) {
      mg_send_http_error(conn, 405, "only GET here\n");
      return 405;
    }
    if (!FromOwnPage(Header(conn, "Host"), Header(conn, "Origin"), port)) {
      mg_send_http_error(conn, 403, "only the dashboard itself may command the run\n");
      return 403;
    }
    if (!commands) {
      mg_send_http_error(conn, 409, "this run takes no commands\n");
      return 409;
    }
    commands(*command);
    mg_response_header_start(conn, 204);
    mg_response_header_send(conn);
    return 204;
  }

  int Serve(mg_connection* conn) {
    const mg_request_info* request = mg_get_request_info(conn);
    const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
    if (std::strcmp(request->request_method, "POST") == 0) return ServeCommand(conn, path);
    if (std::strcmp(request->request_method, "GET") != 0) {
      mg_send_http_error(conn, 405, "only GET, and POST for a command\n");
      return 405;
    }
    if (path == "/events") return ServeEvents(conn);
    std::string body;
    const char* type = "application/json";
    if (path == "/") {
      body = WebPageHtml();
      type = "text/html; charset=utf-8";
    } else if (path == "/state") {
      std::lock_guard<std::mutex> lock(mutex);
      Drain();  // what was queued before the request shows in the answer
      body = model.Snapshot();
    } else {
      mg_send_http_error(conn, 404, "not found\n");
      return 404;
    }
    mg_send_http_ok(conn, type, static_cast<long long>(body.size()));
    WriteAll(conn, body);
    return 200;
  }
};

WebView::WebView(std::vector<std::string> ledNames, size_t historyLimit)
    : server_(std::make_unique<Server>(queue(), std::move(ledNames), historyLimit)) {}

WebView::~WebView() {
  Finish(lastQueuedNs());
}

void WebView::SetCommands(RunCommands commands) {
  server_->commands = std::move(commands);
}

Status WebView::Start(uint16_t port) {
  Server& s = *server_;
  if (s.civet != nullptr) return Error("the web view is already started");
  CivetLimits limits;
  limits.idleTimeoutMs = kIdleTimeoutMs;
  Result<std::unique_ptr<CivetServer>> started = CivetServer::Start(port, limits, false, &s);
  if (!started.ok()) return started.error();
  s.civet = std::move(started).value();
  s.port = s.civet->port();  // before any request is handled
  mg_set_request_handler(
      s.civet->context(), "**",
      [](mg_connection* conn, void* server) { return static_cast<Server*>(server)->Serve(conn); },
      &s);
  port_ = s.civet->port();
  s.thread = std::thread([&s] { s.Run(); });
  return {};
}

std::string WebView::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void WebView::Finish(uint64_t endTimeNs) {
  Server& s = *server_;
  s.queue.Finish(endTimeNs);
  if (s.thread.joinable()) s.thread.join();
  // Stopping the server fails every write still to come, so the streams first write the end
  // (a page that stopped reading gets a short grace, not the run's whole end).
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.streamsGone.wait_for(lock, kEndGrace, [&s] { return s.streams.empty(); });
  }
  s.civet.reset();
}

}  // namespace zemra::view
