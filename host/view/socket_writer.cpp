/*
 * Sends WebSocket frames through civetweb from a queue, with one thread per writer. Callers add
 * frames under the mutex; the thread takes them out one at a time and writes them with the mutex
 * released. One condition variable tells the thread about new work and tells waiting callers that
 * the thread has ended.
 */
#include "host/view/socket_writer.h"

#include <civetweb.h>

namespace zemra::view {
namespace {

// 1008: policy violation; the client did not read what it subscribed to.
constexpr char kOverflowClose[] = "\x03\xf0not reading";
// The status code is two bytes, high byte first: 0x03e8 is 1000, normal closure.
constexpr char kNormalClose[] = "\x03\xe8";

}  // namespace

// The thread can start here because thread_ is declared last: the mutex, the queue and the flags
// that Run uses are already initialised.
SocketWriter::SocketWriter(mg_connection* conn, size_t maxQueuedBytes)
    : conn_(conn), maxQueuedBytes_(maxQueuedBytes), thread_([this] { Run(); }) {}

SocketWriter::~SocketWriter() {
  Stop();
}

bool SocketWriter::Push(int opcode, std::string payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_ || stopped_ || ended_) return false;
  if (queuedBytes_ + payload.size() > maxQueuedBytes_) {
    overflowed_ = true;
    // Also keeps a later Close() from queueing a second close frame.
    closing_ = true;
    frames_.clear();
    queuedBytes_ = 0;
    frames_.push_back({MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE,
                       std::string(kOverflowClose, sizeof kOverflowClose - 1)});
    changed_.notify_all();
    return false;
  }
  queuedBytes_ += payload.size();
  frames_.push_back({opcode, std::move(payload)});
  changed_.notify_all();
  return true;
}

void SocketWriter::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  closing_ = true;
  frames_.push_back({MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, std::string(kNormalClose, 2)});
  changed_.notify_all();
}

bool SocketWriter::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return ended_; });
}

void SocketWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    frames_.clear();
    changed_.notify_all();
  }
  // The check lets the destructor call Stop() again after an earlier call has joined the thread.
  if (thread_.joinable()) thread_.join();
}

bool SocketWriter::overflowed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return overflowed_;
}

void SocketWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || !frames_.empty(); });
    if (stopped_) break;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    // Close frames are queued without being counted, so subtracting their size would wrap the
    // unsigned total.
    queuedBytes_ -= frame.opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE ? 0 : frame.payload.size();
    // A write can block on a slow client; with the mutex held, Push would block too.
    lock.unlock();
    const bool written =
        mg_websocket_write(conn_, frame.opcode, frame.payload.data(), frame.payload.size()) > 0;
    lock.lock();
    if (!written || frame.opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) break;
  }
  ended_ = true;
  frames_.clear();
  queuedBytes_ = 0;
  changed_.notify_all();
}

}  // namespace zemra::view
