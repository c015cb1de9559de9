// The Foxglove server: the view channels (view_channels.h) live over the Foxglove WebSocket
// protocol (subprotocol foxglove.websocket.v1, JSON messages with JSON schemas) on 127.0.0.1,
// through civetweb like the web view. A client gets the server's info and every channel
// advertised when it connects, and from then on each message of the channels it subscribes to.
// Clients can only subscribe and unsubscribe.
//
// Timestamps: a message's receive time is a date, so that a client's timeline shows today: the
// wall clock at the run's start (epochNs, ns since 1970) plus the run's clock, in real and in
// virtual time alike (a live view is never compared between runs). The message's own "timeNs"
// stays the run's clock, as in a recording (host/record/recorder.h).
//
// The feeds, called on the kernel's loop, only queue; the server's own thread encodes, and each
// client's own writer (socket_writer.h) sends, from a bounded queue. A client that stops reading
// holds up nobody: once its queue passes maxQueuedBytes it is dropped (a close frame, and a
// "warning" line on /run for the others), and at the run's end it gets endGrace to take what is
// left before the server stops. A client that takes no data for the idle timeout (a ping
// unanswered) is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/live_queue.h"

namespace zemra::view {

inline constexpr const char* kFoxgloveSubprotocol = "foxglove.websocket.v1";

struct FoxgloveLimits {
  size_t maxQueuedBytes = 8 << 20;  // per client
  std::chrono::milliseconds endGrace{1000};
};

class FoxgloveServer : public QueuedLiveSink {
 public:
  FoxgloveServer(std::vector<std::string> ledNames, uint64_t epochNs, FoxgloveLimits limits = {});
  ~FoxgloveServer() override;
  FoxgloveServer(const FoxgloveServer&) = delete;
  FoxgloveServer& operator=(const FoxgloveServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port), or says why not; REQUIRES: not started.
  Status Start(uint16_t port);
  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT", once started.
  std::string Url() const;
  // Clients dropped so far for not reading.
  size_t droppedClients() const;

  // Sends what is left, closes every client, and stops the server.
  void Finish(uint64_t endTimeNs) override;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

}  // namespace zemra::view
