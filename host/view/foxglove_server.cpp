// The protocol's part that a server with JSON channels and no client publishing needs: server
// info and advertise on connect, subscribe and unsubscribe, and binary message data frames
// (opcode 1, subscription id, receive time in nanoseconds, payload; little-endian).
#include "host/view/foxglove_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <civetweb.h>

#include "host/view/civet_server.h"
#include "host/view/live_queue.h"
#include "host/view/socket_writer.h"
#include "host/view/view_channels.h"
#include "host/view/web_json.h"

namespace zemra::view {
namespace {

constexpr uint8_t kMessageDataOpcode = 1;
// That is 13 bytes: the opcode at offset 0, the subscription id at 1, the time at 5, and the JSON
// from 13 on.
constexpr size_t kMessageDataHead = 1 + 4 + 8;

struct Client {
  mg_connection* conn;
  // Keyed by the id the client chose, so a client may hold one channel under two ids and then gets
  // each message twice, once per id.
  std::map<uint32_t, uint32_t> subscriptions;  // subscription id to channel id
  std::unique_ptr<SocketWriter> writer;
  bool dropped = false;  // for not reading: counted and said once
};

std::string ServerInfo() {
  return Json{{"op", "serverInfo"},
              {"name", "zemra"},
              {"capabilities", Json::array()},
              {"metadata", {{"clock", "the wall clock at the run's start plus the run's time"}}}}
      .dump();
}

// The ids advertised are the channels' enum values, and OnData accepts a channelId only below
// ViewChannels().size(), so the values must run from 0 without gaps.
std::string Advertise() {
  Json channels = Json::array();
  for (const ChannelDefinition& c : ViewChannels()) {
    channels.push_back({{"id", static_cast<uint32_t>(c.channel)},
                        {"topic", c.topic},
                        {"encoding", "json"},
                        {"schemaName", c.schemaName},
                        {"schema", c.schema},
                        {"schemaEncoding", "jsonschema"}});
  }
  return Json{{"op", "advertise"}, {"channels", channels}}.dump();
}

// The protocol's levels are 0 for info, 1 for a warning and 2 for an error.
std::string StatusMessage(int level, const std::string& message) {
  return Json{{"op", "status"}, {"level", level}, {"message", message}}.dump();
}

void SendText(Client& client, std::string text) {
  client.writer->Push(MG_WEBSOCKET_OPCODE_TEXT, std::move(text));
}

std::string MessageData(uint32_t subscription, uint64_t timeNs, const std::string& payload) {
  std::string frame(kMessageDataHead, '\0');
  frame[0] = static_cast<char>(kMessageDataOpcode);
  // Copied byte by byte since offsets 1 and 5 are not aligned; the bytes keep the host's order, so
  // the frame is little-endian on a little-endian host.
  std::memcpy(frame.data() + 1, &subscription, sizeof subscription);
  std::memcpy(frame.data() + 5, &timeNs, sizeof timeNs);
  return frame + payload;
}

}  // namespace

// Two sides meet here: civetweb's threads call OnReady, OnData and OnClose, while the server's own
// thread runs Run. They share the client list and each client's subscriptions, both under the
// mutex.
struct FoxgloveServer::Server {
  Server(LiveQueue& fed, std::vector<std::string> names, uint64_t epoch, FoxgloveLimits given)
      : queue(fed), epochNs(epoch), limits(given), encoder(std::move(names)) {}

  LiveQueue& queue;
  const uint64_t epochNs;
  const FoxgloveLimits limits;
  std::unique_ptr<CivetServer> civet;
  std::thread thread;
  ViewChannelEncoder encoder;  // the server thread's own

  std::mutex mutex;  // the clients
  std::vector<std::unique_ptr<Client>> clients;
  // Atomic because droppedClients() reads it without taking the mutex.
  std::atomic<size_t> dropped = 0;
  // The latest run time sent so far, which stamps the line about a dropped client.
  uint64_t lastNs = 0;  // the server thread's

  Client* Find(const mg_connection* conn) {
    for (const std::unique_ptr<Client>& c : clients) {
      if (c->conn == conn) return c.get();
    }
    return nullptr;
  }

  // Hands each message to the writers of the clients subscribed to its channel; a client whose
  // queue overflows is dropped, and the others are told on /run. REQUIRES: mutex held.
  void SendLocked(const std::vector<ChannelMessage>& messages) {
    // Collected first and sent after the loops, so that the notices follow the whole batch.
    std::vector<ChannelMessage> told;
    for (const ChannelMessage& m : messages) {
      const uint32_t channel = static_cast<uint32_t>(m.channel);
      lastNs = std::max(lastNs, m.timeNs);
      for (const std::unique_ptr<Client>& c : clients) {
        for (const auto& [id, subscribed] : c->subscriptions) {
          if (subscribed != channel || c->dropped) continue;
          // A refused push counts as a drop only if the writer overflowed; one refused for another
          // reason is passed over without a notice.
          if (c->writer->Push(MG_WEBSOCKET_OPCODE_BINARY,
                              MessageData(id, epochNs + m.timeNs, m.json)) ||
              !c->writer->overflowed()) {
            continue;
          }
          c->dropped = true;
          ++dropped;
          told.push_back(
              RunLine(lastNs, "warning", "a Foxglove client stopped reading and was dropped"));
        }
      }
    }
    // The notices may overflow further clients and so recurse again, but each level needs a newly
    // dropped client and the flag is never cleared, so the depth is bounded by the number of
    // clients.
    if (!told.empty()) SendLocked(told);
  }

  void Run() {
    for (;;) {
      queue.Wait(std::chrono::milliseconds(200));
      LiveQueue::Taken taken = queue.Take();
      std::vector<ChannelMessage> out;
      // Encoding happens before the lock is taken, so connecting clients and their requests don't
      // wait for it.
      for (const LiveItem& item : taken.items) encoder.Apply(item, out);
      if (taken.finished) encoder.Finish(out);
      std::lock_guard<std::mutex> lock(mutex);
      SendLocked(out);
      if (!taken.finished) continue;
      // Closed only after the last messages were pushed, and under the same lock, so nothing from
      // this thread comes after a writer's Close.
      for (const std::unique_ptr<Client>& c : clients) c->writer->Close();
      return;
    }
  }

  // A client must offer the protocol; civetweb then answers with it.
  static int OnConnect(const mg_connection* conn, void*) {
    // The header may list several protocols, so the name is searched for within it. 0 accepts the
    // handshake; 1 refuses it, also when the header is missing.
    const char* offered = mg_get_header(conn, "Sec-WebSocket-Protocol");
    return offered != nullptr && std::strstr(offered, kFoxgloveSubprotocol) != nullptr ? 0 : 1;
  }

  void OnReady(mg_connection* conn) {
    auto client = std::make_unique<Client>(
        Client{conn, {}, std::make_unique<SocketWriter>(conn, limits.maxQueuedBytes), false});
    // Both go out before the client joins the list, so Run can't put a message ahead of them.
    SendText(*client, ServerInfo());
    SendText(*client, Advertise());
    std::lock_guard<std::mutex> lock(mutex);
    // Checked under the lock that Run holds for its last pass: a client is either in the list when
    // Run closes the writers, or it comes later and is closed here.
    if (queue.finished()) client->writer->Close();
    clients.push_back(std::move(client));
  }

  // The connection is about to be freed: its writer ends first (outside the lock, since a
  // write under way may take until the connection fails).
  void OnClose(const mg_connection* conn) {
    std::unique_ptr<Client> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = std::find_if(clients.begin(), clients.end(),
                                [&](const std::unique_ptr<Client>& c) { return c->conn == conn; });
      if (found == clients.end()) return;
      // Once out of the list, the client can't be reached by SendLocked, so its writer can be
      // stopped without the lock.
      gone = std::move(*found);
      clients.erase(found);
    }
    gone->writer->Stop();
  }

  // Each writer gets the grace to send what is left and its close frame.
  void AwaitWriters() {
    // One deadline for all: with a grace of 1000 ms, three stalled clients together take about one
    // second, not three.
    const auto deadline = std::chrono::steady_clock::now() + limits.endGrace;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::unique_ptr<Client>& c : clients) c->writer->WaitEnded(deadline);
  }

  // Returns 0 to close the connection.
  int OnData(mg_connection* conn, int flags, const char* data, size_t size) {
    // The low four bits are the opcode and the top bit marks a final frame: 0x81 gives 1, text.
    const int opcode = flags & 0xf;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    // With exceptions off, malformed text gives a discarded value, which fails is_object() below
    // and is answered with a status.
    const Json request = Json::parse(data, data + size, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex);
    Client* client = Find(conn);
    if (client == nullptr) return 0;
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
      SendText(*client, StatusMessage(2, "not a JSON object with an op"));
      return 1;
    }
    const std::string op = request["op"];
    if (op == "subscribe" && request.contains("subscriptions") &&
        request["subscriptions"].is_array()) {
      // Entries are judged one by one: a bad one is answered with a status and the rest still
      // count.
      for (const Json& s : request["subscriptions"]) {
        if (!s.is_object() || !s.contains("id") || !s.contains("channelId") ||
            !s["id"].is_number_unsigned() || !s["channelId"].is_number_unsigned()) {
          SendText(*client, StatusMessage(2, "a subscription needs an id and a channelId"));
          continue;
        }
        // Read as 64 bits so that the range check comes before the narrowing; 4294967297 would
        // otherwise pass as 1.
        const uint64_t id = s["id"];
        const uint64_t channel = s["channelId"];
        if (id > UINT32_MAX || channel >= ViewChannels().size()) {
          SendText(*client, StatusMessage(2, "no channel " + std::to_string(channel)));
        } else if (!client->subscriptions
                        .emplace(static_cast<uint32_t>(id), static_cast<uint32_t>(channel))
                        .second) {
          SendText(*client,
                   StatusMessage(2, "subscription id " + std::to_string(id) + " is in use"));
        }
      }
    } else if (op == "unsubscribe" && request.contains("subscriptionIds") &&
               request["subscriptionIds"].is_array()) {
      for (const Json& id : request["subscriptionIds"]) {
        if (id.is_number_unsigned()) client->subscriptions.erase(id.get<uint32_t>());
      }
    } else {
      // A subscribe or unsubscribe without its array ends up here too.
      SendText(*client, StatusMessage(1, "not supported: " + op));
    }
    return 1;
  }
};

FoxgloveServer::FoxgloveServer(std::vector<std::string> ledNames, uint64_t epochNs,
                               FoxgloveLimits limits)
    : server_(std::make_unique<Server>(queue(), std::move(ledNames), epochNs, limits)) {}

FoxgloveServer::~FoxgloveServer() {
  // Must run while server_ still exists: destroying a thread that is still joinable would
  // terminate the program.
  Finish(lastQueuedNs());
}

Status FoxgloveServer::Start(uint16_t port) {
  Server& s = *server_;
  if (s.civet != nullptr) return Error("the Foxglove server is already started");
  Result<std::unique_ptr<CivetServer>> started = CivetServer::Start(port, CivetLimits{}, true, &s);
  if (!started.ok()) return started.error();
  s.civet = std::move(started).value();
  // Static because civetweb keeps the pointer it is given, not a copy.
  static const char* protocols[] = {kFoxgloveSubprotocol};
  static mg_websocket_subprotocols subprotocols{1, protocols};
  mg_set_websocket_handler_with_subprotocols(
      s.civet->context(), "/", &subprotocols, &Server::OnConnect,
      [](mg_connection* conn, void* server) { static_cast<Server*>(server)->OnReady(conn); },
      [](mg_connection* conn, int flags, char* data, size_t size, void* server) {
        return static_cast<Server*>(server)->OnData(conn, flags, data, size);
      },
      [](const mg_connection* conn, void* server) { static_cast<Server*>(server)->OnClose(conn); },
      &s);
  port_ = s.civet->port();
  // Started last; whatever was fed before waits in the queue.
  s.thread = std::thread([&s] { s.Run(); });
  return {};
}

std::string FoxgloveServer::Url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

size_t FoxgloveServer::droppedClients() const {
  return server_->dropped.load();
}

// Stopping the server ends every write still under way (civetweb's writes look at its stop
// flag), and each connection's close handler then stops its writer.
void FoxgloveServer::Finish(uint64_t endTimeNs) {
  Server& s = *server_;
  s.queue.Finish(endTimeNs);
  // Joined before AwaitWriters, so that every listed writer has been told to close before its end
  // is awaited.
  if (s.thread.joinable()) s.thread.join();
  if (s.civet == nullptr) return;
  s.AwaitWriters();
  // Done without the mutex, since the close handlers that run meanwhile take it in OnClose.
  s.civet.reset();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clients.clear();
}

}  // namespace zemra::view
