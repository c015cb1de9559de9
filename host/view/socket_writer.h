// One WebSocket connection's writer: a bounded queue of frames and a thread of its own that
// writes them, so that a client which stops reading holds up only its own thread. Push never
// blocks; when the frames queued pass maxQueuedBytes the queue is dropped, a close frame takes
// its place and the writer stops (overflowed() says so).
//
// REQUIRES: conn stays open until Stop() has returned (the connection's close handler calls it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct mg_connection;

namespace zemra::view {

class SocketWriter {
 public:
  SocketWriter(mg_connection* conn, size_t maxQueuedBytes);
  ~SocketWriter();  // Stop()
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  // Queues a frame (a MG_WEBSOCKET_OPCODE_*); false when the writer takes no more: overflowed,
  // closing, or its connection failed.
  bool Push(int opcode, std::string payload);
  // Writes what is queued, then a close frame, and ends.
  void Close();
  // Waits until the writer has ended or the deadline passed; whether it ended.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);
  // Ends the writer now, dropping what is queued (a write under way ends when the connection
  // or the server does), and joins its thread.
  void Stop();

  bool overflowed();

 private:
  struct Frame {
    int opcode;
    std::string payload;
  };
  void Run();

  mg_connection* conn_;
  size_t maxQueuedBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> frames_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool stopped_ = false;
  bool overflowed_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace zemra::view
