// The hand-over from the kernel's loop to a live view's own thread: the loop only pushes and
// never waits for the view; the view's thread takes everything queued at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "host/view/live_feed.h"

namespace zemra::view {

struct ConnectionsUpdate {
  uint64_t timeNs;
  std::vector<ConnectionFigures> table;
};

// Every event of the moment has been handed over (ViewSink::Flush).
struct FlushMark {};

using LiveItem =
    std::variant<ViewEvent, MessageSeen, ConnectionsUpdate, stats::StatsSnapshot, FlushMark>;

class LiveQueue {
 public:
  // Messages give way first when the view's thread falls this far behind: the timeline shows
  // only the last ones, and the figures are counted on the loop.
  static constexpr size_t kMaxQueuedMessages = 100000;

  void Push(LiveItem item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    if (std::holds_alternative<MessageSeen>(item)) {
      if (queuedMessages_ >= kMaxQueuedMessages) return;
      ++queuedMessages_;
    }
    items_.push_back(std::move(item));
    ready_.notify_one();
  }
  void Finish(uint64_t endTimeNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    endTimeNs_ = endTimeNs;
    ready_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

  struct Taken {
    std::deque<LiveItem> items;
    bool finished = false;
    uint64_t endTimeNs = 0;
  };
  // Waits at most timeout for something to come.
  void Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || finished_; });
  }
  // Everything queued, without waiting.
  Taken Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Taken taken;
    taken.items.swap(items_);
    queuedMessages_ = 0;
    taken.finished = finished_;
    taken.endTimeNs = endTimeNs_;
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LiveItem> items_;
  size_t queuedMessages_ = 0;
  bool finished_ = false;
  uint64_t endTimeNs_ = 0;
};

// A live view whose feeds, on the kernel's loop, are only queued for the view's own thread.
class QueuedLiveSink : public LiveSink {
 public:
  void OnEvent(const ViewEvent& event) override {
    if (event.timeNs > lastQueuedNs_) lastQueuedNs_ = event.timeNs;
    queue_.Push(event);
  }
  void Flush() override { queue_.Push(FlushMark{}); }
  void OnMessageSeen(const MessageSeen& message) override { queue_.Push(message); }
  void OnConnections(uint64_t timeNs, const std::vector<ConnectionFigures>& table) override {
    queue_.Push(ConnectionsUpdate{timeNs, table});
  }
  void OnStatistics(const stats::StatsSnapshot& snapshot) override { queue_.Push(snapshot); }

 protected:
  LiveQueue& queue() { return queue_; }
  // The latest time of the events queued: where a view that is never finished ends.
  uint64_t lastQueuedNs() const { return lastQueuedNs_; }

 private:
  LiveQueue queue_;
  uint64_t lastQueuedNs_ = 0;
};

}  // namespace zemra::view
