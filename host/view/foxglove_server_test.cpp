// The Foxglove server over loopback with clients that speak the WebSocket frames by hand: one
// that reads beside one that stops reading.
#include "host/view/foxglove_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/base/result_testing.h"
#include "host/view/view_channels.h"
#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

struct Frame {
  int opcode;
  std::string payload;
};

// A WebSocket client of the protocol's subprotocol; every read gives up after a bound.
class Client {
 public:
  Client(uint16_t port, int receiveBufferBytes = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (receiveBufferBytes > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n");
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome()) return;
    }
    upgraded_ = buffer_.rfind("HTTP/1.1 101", 0) == 0;
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
  }
  ~Client() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }

  // A client's frames are masked; a mask of zeros leaves the payload as it is.
  void SendText(const std::string& text) {
    ASSERT_LT(text.size(), 65536u);
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame += std::string(4, '\0') + text;
    Send(frame);
  }

  std::optional<Frame> Read() {
    if (!Have(2)) return std::nullopt;
    const int opcode = buffer_[0] & 0x0f;
    uint64_t size = static_cast<uint8_t>(buffer_[1]) & 0x7f;
    size_t head = 2;
    if (size >= 126) {
      const size_t extra = size == 126 ? 2 : 8;
      if (!Have(2 + extra)) return std::nullopt;
      size = 0;
      for (size_t i = 0; i < extra; ++i) size = size << 8 | static_cast<uint8_t>(buffer_[2 + i]);
      head += extra;
    }
    if (!Have(head + size)) return std::nullopt;
    Frame frame{opcode, buffer_.substr(head, size)};
    buffer_.erase(0, head + size);
    return frame;
  }

  // Requests are handled in order: once the answer to one the server does not know has come,
  // every request before it has been handled.
  bool Sync() {
    SendText(R"({"op":"sync"})");
    for (;;) {
      std::optional<Frame> frame = Read();
      if (!frame || frame->opcode == 8) return false;
      if (frame->opcode == 1 && frame->payload.find("not supported: sync") != std::string::npos) {
        return true;
      }
    }
  }

  // The next binary message's JSON payload (message data: opcode, id, time, payload), and its
  // receive time into receivedNs when given.
  std::optional<nlohmann::json> ReadMessage(uint64_t* receivedNs = nullptr) {
    for (;;) {
      std::optional<Frame> frame = Read();
      if (!frame || frame->opcode == 8) return std::nullopt;
      if (frame->opcode == 2 && frame->payload.size() > 13) {
        if (receivedNs != nullptr) std::memcpy(receivedNs, frame->payload.data() + 5, 8);
        return nlohmann::json::parse(frame->payload.substr(13));
      }
    }
  }

 private:
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  bool Have(size_t n) {
    while (buffer_.size() < n) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  bool ReadSome() { return ReceiveSome(fd_, buffer_); }
  int fd_ = -1;
  bool upgraded_ = false;
  std::string buffer_;
};

std::string Subscribe(uint32_t id, ViewChannel channel) {
  return nlohmann::json{
      {"op", "subscribe"},
      {"subscriptions", {{{"id", id}, {"channelId", static_cast<uint32_t>(channel)}}}}}
      .dump();
}

// A message's receive time is the date of its moment, the epoch plus the run's clock, while its
// own timeNs stays the run's clock; the server knows no other clock, so a virtual-time run is
// stamped alike.
TEST(FoxgloveServerTest, ReceiveTimesAreTheRunsEpochPlusItsClock) {
  constexpr uint64_t kEpochNs = 1'798'761'600'000'000'000;  // 2027-01-01 00:00:00 UTC
  FoxgloveServer server(HeadLocators(), kEpochNs);
  ASSERT_TRUE(IsOk(server.Start(0)));
  Client client(server.port());
  ASSERT_TRUE(client.upgraded());
  client.SendText(Subscribe(1, ViewChannel::Console));
  client.SendText(Subscribe(2, ViewChannel::Leds));
  ASSERT_TRUE(client.Sync());
  server.OnEvent(Console(0, "o", "at the start"));
  server.OnEvent(Console(1500, "o", "later"));
  server.OnEvent({2048'000'000, LedChange{0, "l1", 1}});
  server.Flush();
  for (const uint64_t runNs : {uint64_t{0}, uint64_t{1500'000'000}, uint64_t{2048'000'000}}) {
    uint64_t receivedNs = 0;
    const std::optional<nlohmann::json> message = client.ReadMessage(&receivedNs);
    ASSERT_TRUE(message.has_value()) << runNs;
    EXPECT_EQ((*message)["timeNs"], runNs);
    EXPECT_EQ(receivedNs, kEpochNs + runNs) << message->dump();
  }
  server.Finish(3000'000'000);
}

// A client that stops reading fills its socket and then its queue, and is dropped; the client
// beside it gets every line as it comes, and the run's end waits no longer than the grace.
TEST(FoxgloveServerTest, AClientThatStopsReadingHoldsUpNeitherTheOthersNorTheEnd) {
  FoxgloveServer server(HeadLocators(), 0,
                        FoxgloveLimits{1 << 20, std::chrono::milliseconds(1000)});
  ASSERT_TRUE(IsOk(server.Start(0)));
  Client stalled(server.port(), 4096);
  Client live(server.port());
  ASSERT_TRUE(stalled.upgraded() && live.upgraded());
  stalled.SendText(Subscribe(1, ViewChannel::Console));
  live.SendText(Subscribe(1, ViewChannel::Console));
  live.SendText(Subscribe(2, ViewChannel::Run));
  ASSERT_TRUE(stalled.Sync() && live.Sync());
  // From the first line on, one of them reads no more.
  uint64_t t = 1;
  server.OnEvent(Console(t, "o", "first"));
  ASSERT_EQ(stalled.ReadMessage().value_or(nlohmann::json())["text"], "first");
  ASSERT_EQ(live.ReadMessage().value_or(nlohmann::json())["text"], "first");

  std::mutex mutex;
  std::condition_variable changed;
  uint64_t linesRead = 1;
  std::vector<std::string> runLines;
  std::thread reader([&] {
    while (std::optional<nlohmann::json> m = live.ReadMessage()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (m->contains("object")) {
        ++linesRead;
      } else {
        runLines.push_back((*m)["text"]);
      }
      changed.notify_all();
    }
  });
  const std::string text(1000, 'x');
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t fed = 1;
  // In rounds that the live client keeps up with, until the other one is dropped.
  while (server.droppedClients() == 0 && std::chrono::steady_clock::now() < bound) {
    for (int i = 0; i < 100; ++i, ++fed) server.OnEvent(Console(++t, "o", text));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_until(lock, bound, [&] { return linesRead == fed; }))
        << linesRead << " of " << fed;
  }
  ASSERT_EQ(server.droppedClients(), 1u);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, bound, [&] { return !runLines.empty(); });
    ASSERT_EQ(runLines.size(), 1u);
    EXPECT_EQ(runLines[0], "a Foxglove client stopped reading and was dropped");
  }

  server.OnEvent(Console(++t, "o", "last"));
  ++fed;
  const auto finishing = std::chrono::steady_clock::now();
  server.Finish(t * 1000000);
  // A generous liveness bound: a write to the stalled client alone would take the 5 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - finishing, std::chrono::seconds(4));
  reader.join();
  EXPECT_EQ(linesRead, fed);
}

}  // namespace
}  // namespace zemra::view
