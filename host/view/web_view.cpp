// The web view's server thread: one poll loop over the listener, the wake-up pipe and the clients.
#include "host/view/web_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/view/view_state.h"
#include "host/view/web_page.h"

namespace zemra::view {
namespace {

constexpr size_t kMaxRequestHead = 8192;
constexpr size_t kMaxUnsent = 1 << 20;
constexpr size_t kMaxClients = 64;
constexpr int kEndGraceMs = 1000;
constexpr size_t kMaxLingerBytes = 1 << 16;
constexpr size_t kMaxQueuedUnstarted = 100000;

using Json = nlohmann::ordered_json;  // keeps the fields in the order the page reads them

// Text for the page: valid UTF-8 without control bytes.
Json Text(const std::string& text) {
  return SanitizeForTerminal(text);
}

// A '<' only ever stands inside a string, so escaping every one keeps "</script>" out of
// anything that embeds the JSON and leaves the document the same.
std::string Dump(const Json& value) {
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

struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool streaming = false;  // an /events client
  bool closeWhenSent = false;
  // Answered and shut for writing; what the client still sends is read and dropped until it
  // closes, since closing with unread bytes would reset the connection and could lose the answer.
  bool lingering = false;
  size_t dropped = 0;
};

}  // namespace

struct WebView::Server {
  explicit Server(std::vector<std::string> names, size_t limit)
      : state(std::move(names), 50), historyLimit(limit), baseline(state.leds()) {}

  // Shared with the loop thread, under mutex.
  std::mutex mutex;
  std::deque<ViewEvent> queue;
  bool finishing = false;
  uint64_t endTimeNs = 0;
  uint64_t lastQueuedNs = 0;

  // The server thread's own.
  ViewState state;
  size_t historyLimit;
  std::vector<bool> baseline;
  std::deque<std::tuple<uint64_t, int, int>> changes;
  std::vector<Client> clients;
  bool ended = false;  // the end of the run has been taken from the queue
  uint64_t endedAtNs = 0;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::thread thread;

  std::string Power() const { return !state.powerKnown() ? "?" : state.powerOn() ? "on" : "off"; }

  Json Info(uint64_t timeNs) const {
    return {{"timeNs", timeNs},
            {"vectors", state.vectorsPlayed()},
            {"power", Power()},
            {"status", Text(state.Headline())},
            {"problems", state.problemCount()}};
  }

  std::string Snapshot() const {
    auto bits = [](const std::vector<bool>& values) {
      Json out = Json::array();
      for (bool on : values) out.push_back(on ? 1 : 0);
      return out;
    };
    Json json = Info(state.nowNs());
    Json& names = json["names"] = Json::array();
    for (const std::string& name : state.ledNames()) names.push_back(Text(name));
    json["leds"] = bits(state.leds());
    json["baseline"] = bits(baseline);
    Json& changeList = json["changes"] = Json::array();
    for (const auto& [t, index, value] : changes) changeList.push_back({t, index, value});
    Json& console = json["console"] = Json::array();
    for (const ConsoleEntry& line : state.console()) {
      console.push_back({{"object", Text(line.object)}, {"text", Text(line.text)}});
    }
    Json& problems = json["problemLines"] = Json::array();
    for (const std::string& line : state.problems()) problems.push_back(Text(line));
    return Dump(json);
  }

  void Broadcast(const std::string& name, const std::string& json) {
    const std::string message = "event: " + name + "\ndata: " + json + "\n\n";
    for (Client& client : clients) {
      if (client.streaming) client.out += message;
    }
  }

  void Apply(const ViewEvent& event) {
    const std::vector<bool> before = state.leds();
    const bool ledChanged = state.Apply(event);
    if (const auto* led = std::get_if<LedChange>(&event.what)) {
      if (!ledChanged) return;
      const int value = led->value != 0 ? 1 : 0;
      changes.emplace_back(event.timeNs, led->index, value);
      while (changes.size() > historyLimit) {
        const auto [t, index, oldValue] = changes.front();
        baseline[static_cast<size_t>(index)] = oldValue != 0;
        changes.pop_front();
      }
      Broadcast("led", Dump({{"timeNs", event.timeNs}, {"index", led->index}, {"value", value}}));
    } else if (const auto* line = std::get_if<ConsoleLine>(&event.what)) {
      Broadcast("console", Dump({{"timeNs", event.timeNs},
                                 {"object", Text(line->object)},
                                 {"text", Text(line->text)}}));
    } else if (const auto* status = std::get_if<RunStatus>(&event.what);
               status != nullptr && status->kind == RunStatus::Kind::Problem) {
      Json problem = Info(event.timeNs);
      problem["text"] = Text(status->text);
      Broadcast("problem", Dump(problem));
    } else {
      Broadcast("info", Dump(Info(event.timeNs)));
    }
  }

  // Takes every queued event, and the end of the run once it has come (ended).
  void Drain() {
    std::deque<ViewEvent> taken;
    bool over;
    uint64_t end;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(queue);
      char scratch[64];
      while (::read(wakePipe[0], scratch, sizeof scratch) > 0) {
      }
      over = finishing;
      end = endTimeNs;
    }
    for (const ViewEvent& event : taken) Apply(event);
    if (over && !ended) {
      ended = true;
      endedAtNs = end;
      Broadcast("end", Dump({{"timeNs", end}}));
    }
  }

  static std::string Response(const char* status, const char* type, std::string_view body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
  }

  void Answer(Client& client) {
    const size_t headEnd = client.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (client.in.size() > kMaxRequestHead) {
        client.out += Response("431 Request Header Fields Too Large", "text/plain", "too large\n");
        client.closeWhenSent = true;
      }
      return;
    }
    const std::string requestLine = client.in.substr(0, client.in.find("\r\n"));
    client.in.clear();
    const size_t space = requestLine.find(' ');
    const size_t space2 = requestLine.find(' ', space == std::string::npos ? space : space + 1);
    client.closeWhenSent = true;
    if (space == std::string::npos || space2 == std::string::npos) {
      client.out += Response("400 Bad Request", "text/plain", "bad request\n");
      return;
    }
    const std::string method = requestLine.substr(0, space);
    std::string path = requestLine.substr(space + 1, space2 - space - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET") {
      client.out += Response("405 Method Not Allowed", "text/plain", "only GET\n");
      return;
    }
    // Events queued before this request was sent must show in the answer.
    Drain();
    if (path == "/") {
      client.out += Response("200 OK", "text/html; charset=utf-8", WebPageHtml());
    } else if (path == "/state") {
      client.out += Response("200 OK", "application/json", Snapshot());
    } else if (path == "/events") {
      client.out +=
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "Connection: keep-alive\r\n\r\nevent: snapshot\ndata: " +
          Snapshot() + "\n\n";
      client.streaming = true;
      client.closeWhenSent = false;
      if (ended)
        client.out += "event: end\ndata: {\"timeNs\":" + std::to_string(endedAtNs) + "}\n\n";
    } else {
      client.out += Response("404 Not Found", "text/plain", "not found\n");
    }
  }

  // false when the client is done with or broken.
  bool Write(Client& client) {
    while (!client.out.empty()) {
      const ssize_t sent = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) break;
      if (sent <= 0) return false;
      client.out.erase(0, static_cast<size_t>(sent));
    }
    if (client.out.size() > kMaxUnsent) return false;
    if (client.out.empty() && client.closeWhenSent && !client.lingering) {
      ::shutdown(client.fd, SHUT_WR);
      client.lingering = true;
    }
    return true;
  }

  // One read per round, so that a client that never stops sending cannot hold the thread.
  bool Read(Client& client) {
    char buffer[4096];
    ssize_t got;
    do {
      got = ::recv(client.fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) return false;
    if (client.lingering) {
      client.dropped += static_cast<size_t>(got);
      return client.dropped <= kMaxLingerBytes;
    }
    // A streaming client has nothing more to say; what it sends is dropped.
    if (!client.streaming && !client.closeWhenSent) {
      client.in.append(buffer, static_cast<size_t>(got));
      Answer(client);
    }
    return true;
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Client client;
      client.fd = fd;
      if (clients.size() >= kMaxClients) {
        client.out = Response("503 Service Unavailable", "text/plain", "too many clients\n");
        Write(client);
        ::close(fd);
        continue;
      }
      clients.push_back(std::move(client));
    }
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wakePipe[0], POLLIN, 0});
      if (!ended) fds.push_back({listenFd, POLLIN, 0});
      const size_t firstClient = fds.size();
      for (const Client& client : clients) {
        fds.push_back(
            {client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)), 0});
      }
      if (ended && clients.empty()) return;
      // After the end, a client that does not take its last bytes within the grace is dropped,
      // so Finish never waits on a browser for long.
      const int ready = ::poll(fds.data(), fds.size(), ended ? kEndGraceMs : -1);
      if (ready < 0 && errno != EINTR) return;
      if (ready == 0 && ended) return;
      const bool listened = !ended;
      const size_t polled = clients.size();  // clients accepted below wait for the next round
      if (fds[0].revents != 0) Drain();
      if (listened && (fds[1].revents & POLLIN)) Accept();
      // Answering one client may drain the queue and add to every stream, so no client moves
      // until the round is over.
      std::vector<bool> alive(polled, true);
      for (size_t i = 0; i < polled; ++i) {
        const short revents = fds[i + firstClient].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) alive[i] = Read(clients[i]);
      }
      for (size_t i = 0; i < polled; ++i) {
        // At the end every stream is flushed once more and closed.
        if (alive[i] && ended && clients[i].streaming) clients[i].closeWhenSent = true;
        if (alive[i]) alive[i] = Write(clients[i]);
        // Once the run is over nobody waits for a client to hang up: what was sent is sent.
        if (alive[i] && ended && clients[i].out.empty()) alive[i] = false;
        if (!alive[i]) ::close(clients[i].fd);
      }
      size_t next = 0;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (i < polled && !alive[i]) continue;
        if (i != next) clients[next] = std::move(clients[i]);
        ++next;
      }
      clients.resize(next);
    }
  }
};

WebView::WebView(std::vector<std::string> ledNames, size_t historyLimit)
    : server_(std::make_unique<Server>(std::move(ledNames), historyLimit)) {}

WebView::~WebView() {
  uint64_t last;
  {
    std::lock_guard<std::mutex> lock(server_->mutex);
    last = server_->lastQueuedNs;
  }
  Finish(last);
}

Status WebView::Start(uint16_t port) {
  Server& s = *server_;
  if (s.listenFd >= 0) {
    return Error("the web view is already started");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error(std::string("cannot make a socket: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Error failed("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                 std::strerror(errno));
    ::close(fd);
    return failed;
  }
  if (::pipe2(s.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    ::close(fd);
    return failed;
  }
  s.listenFd = fd;
  port_ = ntohs(address.sin_port);
  s.thread = std::thread([&s] { s.Run(); });
  return {};
}

std::string WebView::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void WebView::OnEvent(const ViewEvent& event) {
  Server& s = *server_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.finishing) return;
  // The pipe holds a byte exactly while the queue holds events: one wake-up per batch.
  const bool wasEmpty = s.queue.empty();
  s.queue.push_back(event);
  s.lastQueuedNs = std::max(s.lastQueuedNs, event.timeNs);
  if (s.wakePipe[1] < 0) {
    // Not started (yet): nobody drains, so the oldest events give way to bound the memory.
    if (s.queue.size() > kMaxQueuedUnstarted) s.queue.pop_front();
    return;
  }
  if (wasEmpty) {
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(s.wakePipe[1], &wake, 1);
  }
}

void WebView::Finish(uint64_t endTimeNs) {
  Server& s = *server_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.finishing) return;
    s.finishing = true;
    s.endTimeNs = endTimeNs;
    if (s.wakePipe[1] >= 0) {
      const char wake = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(s.wakePipe[1], &wake, 1);
    }
  }
  if (s.thread.joinable()) s.thread.join();
  for (const Client& client : s.clients) ::close(client.fd);
  s.clients.clear();
  for (int* fd : {&s.listenFd, &s.wakePipe[0], &s.wakePipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace zemra::view
