// Frames between two ends of one process: one queue per direction, an eventfd as its bell.
#include "host/link/memory_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zemra::link {
namespace {

// While queued, a frame owns its descriptor (-1 for none), but has no destructor to close it:
// either Receive hands it on or ~Direction closes it.
struct Frame {
  std::vector<uint8_t> bytes;
  int fd;
};

// What travels one way: the frames, and whether the sending end has gone.
struct Direction {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> frames;
  bool closed = false;
  // As a semaphore, each read takes one off the count instead of clearing it, so the bell stays
  // readable while more waits: after two Sends the count is 2, and one Receive leaves 1.
  int bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  ~Direction() {
    for (Frame& frame : frames) {
      if (frame.fd >= 0) close(frame.fd);
    }
    close(bell);
  }
  void Ring() {
    uint64_t one = 1;
    ssize_t ignored = write(bell, &one, sizeof one);
    (void)ignored;
  }
};

class MemoryChannel final : public Channel {
 public:
  MemoryChannel(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Marks only the outbound direction, which is the peer's inbound one. The extra ring has no
  // frame to match it, so once the peer has taken the queued frames its PollFd stays readable for
  // the end.
  ~MemoryChannel() override {
    std::lock_guard<std::mutex> lock(out_->mutex);
    out_->closed = true;
    out_->Ring();
    out_->changed.notify_all();
  }
  MemoryChannel(const MemoryChannel&) = delete;
  MemoryChannel& operator=(const MemoryChannel&) = delete;

  bool Send(const std::vector<uint8_t>& frame, int fd) override {
    if (frame.size() > kMaxFrameBytes) return false;
    {
      // The peer's destructor marks this end's inbound direction, so that is where its going
      // shows. This lock is released before the outbound one is taken; two ends sending at once
      // would otherwise lock the pair in opposite orders and could deadlock.
      std::lock_guard<std::mutex> lock(in_->mutex);
      if (in_->closed) return false;  // the peer is gone
    }
    std::lock_guard<std::mutex> lock(out_->mutex);
    // Queues a duplicate, so the caller's descriptor stays its own and may be closed as soon as
    // Send returns.
    out_->frames.push_back({frame, fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1});
    out_->Ring();
    out_->changed.notify_all();
    return true;
  }

  bool Receive(std::vector<uint8_t>* frame, int* fd) override {
    *fd = -1;
    std::unique_lock<std::mutex> lock(in_->mutex);
    in_->changed.wait(lock, [&] { return !in_->frames.empty() || in_->closed; });
    // Frames are looked at before the end counts, so those sent before the peer went are still
    // delivered.
    if (in_->frames.empty()) return false;
    uint64_t count;
    ssize_t ignored = read(in_->bell, &count, sizeof count);
    (void)ignored;
    *frame = std::move(in_->frames.front().bytes);
    *fd = in_->frames.front().fd;
    // Dropping the entry leaves the descriptor open; it is now the caller's to close.
    in_->frames.pop_front();
    return true;
  }

  int PollFd() const override { return in_->bell; }

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

}  // namespace

std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> MakeMemoryChannelPair() {
  auto one = std::make_shared<Direction>();
  auto other = std::make_shared<Direction>();
  // The directions are crossed: what one end writes to is what the other reads from.
  return {std::make_unique<MemoryChannel>(one, other), std::make_unique<MemoryChannel>(other, one)};
}

bool Readable(const Channel& channel) {
  pollfd fd{channel.PollFd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

}  // namespace zemra::link
