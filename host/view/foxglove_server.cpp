// The protocol's part that a server with JSON channels and no client publishing needs: server
// info and advertise on connect, subscribe and unsubscribe, and binary message data frames
// (opcode 1, subscription id, receive time in nanoseconds, payload; little-endian).
#include "host/view/foxglove_server.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <civetweb.h>

#include "host/view/civet_server.h"
#include "host/view/live_queue.h"
#include "host/view/view_channels.h"
#include "host/view/web_json.h"

namespace zemra::view {
namespace {

constexpr uint8_t kMessageDataOpcode = 1;
constexpr size_t kMessageDataHead = 1 + 4 + 8;

struct Client {
  mg_connection* conn;
  std::map<uint32_t, uint32_t> subscriptions;  // subscription id to channel id
  // A write that failed (the client stopped reading for the timeout): it gets nothing more,
  // so that one stalled client holds the others up once at most.
  bool failed = false;
};

std::string ServerInfo() {
  return Json{{"op", "serverInfo"},
              {"name", "zemra"},
              {"capabilities", Json::array()},
              {"metadata", {{"clock", "run time since the run began"}}}}
      .dump();
}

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

std::string StatusMessage(int level, const std::string& message) {
  return Json{{"op", "status"}, {"level", level}, {"message", message}}.dump();
}

void SendText(mg_connection* conn, const std::string& text) {
  mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

std::string MessageData(uint32_t subscription, uint64_t timeNs, const std::string& payload) {
  std::string frame(kMessageDataHead, '\0');
  frame[0] = static_cast<char>(kMessageDataOpcode);
  std::memcpy(frame.data() + 1, &subscription, sizeof subscription);
  std::memcpy(frame.data() + 5, &timeNs, sizeof timeNs);
  return frame + payload;
}

}  // namespace

struct FoxgloveServer::Server {
  Server(LiveQueue& fed, std::vector<std::string> names) : queue(fed), encoder(std::move(names)) {}

  LiveQueue& queue;
  std::unique_ptr<CivetServer> civet;
  std::thread thread;
  ViewChannelEncoder encoder;  // the server thread's own

  std::mutex mutex;  // the clients
  std::vector<std::unique_ptr<Client>> clients;

  Client* Find(const mg_connection* conn) {
    for (const std::unique_ptr<Client>& c : clients) {
      if (c->conn == conn) return c.get();
    }
    return nullptr;
  }

  void Send(const std::vector<ChannelMessage>& messages) {
    if (messages.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const ChannelMessage& m : messages) {
      const uint32_t channel = static_cast<uint32_t>(m.channel);
      for (const std::unique_ptr<Client>& c : clients) {
        for (const auto& [id, subscribed] : c->subscriptions) {
          if (subscribed != channel || c->failed) continue;
          const std::string frame = MessageData(id, m.timeNs, m.json);
          c->failed = mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_BINARY, frame.data(),
                                         frame.size()) <= 0;
        }
      }
    }
  }

  void Run() {
    for (;;) {
      queue.Wait(std::chrono::milliseconds(200));
      LiveQueue::Taken taken = queue.Take();
      std::vector<ChannelMessage> out;
      for (const LiveItem& item : taken.items) encoder.Apply(item, out);
      if (taken.finished) encoder.Finish(out);
      Send(out);
      if (taken.finished) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::unique_ptr<Client>& c : clients) {
      mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe8", 2);
    }
  }

  // A client must offer the protocol; civetweb then answers with it.
  static int OnConnect(const mg_connection* conn, void*) {
    const char* offered = mg_get_header(conn, "Sec-WebSocket-Protocol");
    return offered != nullptr && std::strstr(offered, kFoxgloveSubprotocol) != nullptr ? 0 : 1;
  }

  void OnReady(mg_connection* conn) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.push_back(std::make_unique<Client>(Client{conn, {}, false}));
    SendText(conn, ServerInfo());
    SendText(conn, Advertise());
  }

  void OnClose(const mg_connection* conn) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const std::unique_ptr<Client>& c) { return c->conn == conn; }),
                  clients.end());
  }

  // Returns 0 to close the connection.
  int OnData(mg_connection* conn, int flags, const char* data, size_t size) {
    const int opcode = flags & 0xf;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    const Json request = Json::parse(data, data + size, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex);
    Client* client = Find(conn);
    if (client == nullptr) return 0;
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
      SendText(conn, StatusMessage(2, "not a JSON object with an op"));
      return 1;
    }
    const std::string op = request["op"];
    if (op == "subscribe" && request.contains("subscriptions") &&
        request["subscriptions"].is_array()) {
      for (const Json& s : request["subscriptions"]) {
        if (!s.is_object() || !s.contains("id") || !s.contains("channelId") ||
            !s["id"].is_number_unsigned() || !s["channelId"].is_number_unsigned()) {
          SendText(conn, StatusMessage(2, "a subscription needs an id and a channelId"));
          continue;
        }
        const uint64_t id = s["id"];
        const uint64_t channel = s["channelId"];
        if (id > UINT32_MAX || channel >= ViewChannels().size()) {
          SendText(conn, StatusMessage(2, "no channel " + std::to_string(channel)));
        } else if (!client->subscriptions
                        .emplace(static_cast<uint32_t>(id), static_cast<uint32_t>(channel))
                        .second) {
          SendText(conn, StatusMessage(2, "subscription id " + std::to_string(id) + " is in use"));
        }
      }
    } else if (op == "unsubscribe" && request.contains("subscriptionIds") &&
               request["subscriptionIds"].is_array()) {
      for (const Json& id : request["subscriptionIds"]) {
        if (id.is_number_unsigned()) client->subscriptions.erase(id.get<uint32_t>());
      }
    } else {
      SendText(conn, StatusMessage(1, "not supported: " + op));
    }
    return 1;
  }
};

FoxgloveServer::FoxgloveServer(std::vector<std::string> ledNames)
    : server_(std::make_unique<Server>(queue(), std::move(ledNames))) {}

FoxgloveServer::~FoxgloveServer() {
  Finish(lastQueuedNs());
}

Status FoxgloveServer::Start(uint16_t port) {
  Server& s = *server_;
  if (s.civet != nullptr) return Error("the Foxglove server is already started");
  Result<std::unique_ptr<CivetServer>> started = CivetServer::Start(port, CivetLimits{}, true, &s);
  if (!started.ok()) return started.error();
  s.civet = std::move(started).value();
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
  s.thread = std::thread([&s] { s.Run(); });
  return {};
}

std::string FoxgloveServer::Url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

void FoxgloveServer::Finish(uint64_t endTimeNs) {
  Server& s = *server_;
  s.queue.Finish(endTimeNs);
  if (s.thread.joinable()) s.thread.join();
  s.civet.reset();
}

}  // namespace zemra::view
