// The ring channel's two waiting ways; the numbered steps of a wait are in Receive.
#include "host/link/ring_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "host/link/doorbell.h"
#include "host/link/packet_socket.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring.h"

namespace zemra::link {
namespace {

// The tag of a ring record: whether a descriptor waits on the socket for this frame.
constexpr uint32_t kPlainFrame = 0;
constexpr uint32_t kFrameWithFd = 1;

RingMemory RingIn(const SharedMemory& memory, uint32_t capacity) {
  return {memory.data(), memory.data() + kRingControlBytes, capacity};
}

// A frame's descriptor goes as a packet of one byte ahead of the frame's record.
bool SendFd(int socket, int fd) {
  const char byte = 0;
  return SendPacket(socket, &byte, 1, fd);
}

// The descriptor of a record that says it has one: already queued, or the peer lied.
int ReceiveFd(int socket) {
  char byte;
  int fd = -1;
  if (ReceivePacket(socket, &byte, 1, &fd, MSG_DONTWAIT) != 1 && fd >= 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

class RingChannel final : public Channel {
 public:
  RingChannel(SharedMemory in, SharedMemory out, uint32_t capacity, Doorbell own, Doorbell peer,
              int socket, int epoll, RingWait wait)
      : in_(std::move(in)),
        out_(std::move(out)),
        reader_(RingIn(in_, capacity)),
        writer_(RingIn(out_, capacity)),
        own_(std::move(own)),
        peer_(std::move(peer)),
        socket_(socket),
        epoll_(epoll),
        wait_(wait) {
    // A polled end says it runs at each Next, on the thread that takes its frames: the kernel
    // makes its end on a starter's thread and runs it on the loop's.
    if (wait_ != RingWait::Poll) own_.PublishRunning(true);
    if (wait_ == RingWait::Poll) KeepPollFdExact();
    // Only the mappings are used from here on; the kernel holds one channel per object, and
    // keeps of each only the host's bell, which it hands to the host's direct senders.
    in_.CloseFd();
    out_.CloseFd();
    own_.CloseMemoryFd();
    if (wait_ != RingWait::Poll) peer_.CloseMemoryFd();
  }

  ~RingChannel() override {
    writer_.Close();
    reader_.Close();
    peer_.Ring(writer_.TakeReaderArm());
    peer_.Ring(reader_.TakeWriterArm());
    close(socket_);
    if (epoll_ >= 0) close(epoll_);
  }
  RingChannel(const RingChannel&) = delete;
  RingChannel& operator=(const RingChannel&) = delete;

  bool Send(const std::vector<uint8_t>& frame, int fd) override { return SendParts(frame, {}, fd); }

  bool SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                 int fd) override {
    const size_t size = header.size() + payload.size();
    if (size > kMaxFrameBytes || writer_.ReaderClosed()) return false;
    const auto length = static_cast<uint32_t>(size);
    if (fd >= 0 && !SendFd(socket_, fd)) return false;
    for (;;) {
      Result<bool> written =
          writer_.TryWrite(fd >= 0 ? kFrameWithFd : kPlainFrame, header, payload);
      if (!written.ok()) return false;
      if (written.value()) break;
      if (!WaitForRoom(length)) return false;
    }
    peer_.Ring(writer_.TakeReaderArm());
    return true;
  }

  // 1 take what waits; 2 spin while the writer runs elsewhere; 3 arm the ring (the bell read
  // before it) and look again; 4 sleep on the futex or in poll, as the end was opened.
  bool Receive(std::vector<uint8_t>* frame, int* fd) override {
    bool askSocket = false;  // only after a sleep: a look at the socket is a system call
    for (;;) {
      const Take take = Next(frame, fd, /*armWhenEmpty=*/false, askSocket);
      if (take != Take::Nothing) return take == Take::Frame;
      if (SpinWhilePeerRuns(peer_, frameSpin_, [&] { return !reader_.Empty(); })) continue;
      if (wait_ == RingWait::Poll) {
        KeepPollFdExact();
        if (!armed_) continue;
        pollfd ready{epoll_, POLLIN, 0};
        own_.PublishRunning(false);
        poll(&ready, 1, -1);
        own_.PublishRunning(true);
        askSocket = true;
        stale_ = true;
      } else {
        const uint32_t seen = own_.Sequence();
        reader_.Arm(WakeBy::Futex);
        if (reader_.Empty() && !reader_.WriterClosed()) askSocket = !SleepOn(seen);
        reader_.Disarm();
      }
    }
  }

  // Receive's steps, with `also` looked at beside the ring and armed with it.
  Take ReceiveOr(std::vector<uint8_t>* frame, int* fd, AlsoWaitFor& also) override {
    if (wait_ == RingWait::Poll) return Channel::ReceiveOr(frame, fd, also);
    bool askSocket = false;
    for (;;) {
      const Take take = Next(frame, fd, /*armWhenEmpty=*/false, askSocket);
      if (take != Take::Nothing) return take;
      if (also.Ready()) return Take::Nothing;
      const auto runs = [&] { return Likelier(peer_.Run(), also.WritersRun()); };
      if (SpinWhileRunning(runs, frameSpin_, [&] { return !reader_.Empty() || also.Ready(); })) {
        continue;
      }
      const uint32_t seen = own_.Sequence();
      reader_.Arm(WakeBy::Futex);
      also.Arm();
      if (reader_.Empty() && !reader_.WriterClosed() && !also.Ready()) askSocket = !SleepOn(seen);
      reader_.Disarm();
      also.Disarm();
    }
  }

  bool MayHoldFrame() const override { return !reader_.Empty() || reader_.WriterClosed(); }

  int PeerBellFd() const override { return peer_.MemoryFd(); }
  PeerRun PeerState() const override { return peer_.Run(); }
  // A kernel's end sleeps in epoll, a host's on its futex word.
  void WakePeer() override { peer_.Ring(wait_ == RingWait::Poll ? WakeBy::Futex : WakeBy::Event); }

  Take TryReceive(std::vector<uint8_t>* frame, int* fd) override {
    return Next(frame, fd, /*armWhenEmpty=*/true, /*askSocket=*/true);
  }

  // Poll: the ring asks its writer for no signal while the reader looks; one the writer took
  // already is drained once the ring is empty.
  void WillLook() override {
    if (wait_ != RingWait::Poll || !armed_) return;
    if (!reader_.Disarm()) eventSet_ = true;
    armed_ = false;
  }

  // No stale signal to drain: PollFd was not what saw the frame.
  Take TakeLooked(std::vector<uint8_t>* frame, int* fd) override {
    if (wait_ != RingWait::Poll) return TryReceive(frame, fd);
    const Take take = Next(frame, fd, /*armWhenEmpty=*/false, /*askSocket=*/true);
    if (take != Take::Frame) KeepPollFdExact();
    return take;
  }

  void WillPoll() override {
    if (wait_ == RingWait::Poll && !armed_) KeepPollFdExact();
  }

  int PollFd() const override { return epoll_; }

 private:
  // A frame if one waits; in Poll, PollFd is kept exact after it unless the caller will wait
  // itself (armWhenEmpty false: it spins first, and arms only when it is about to sleep).
  Take Next(std::vector<uint8_t>* frame, int* fd, bool armWhenEmpty, bool askSocket) {
    *fd = -1;
    if (wait_ == RingWait::Poll) {
      own_.PublishRunning(true);
      if (armed_ && !reader_.Disarm()) eventSet_ = true;  // the writer signals it
      armed_ = false;
      if (armWhenEmpty) stale_ = true;  // called because PollFd was readable, perhaps late
    }
    Take take = TakeFrame(frame, fd);
    if (take == Take::Nothing && (reader_.WriterClosed() || (askSocket && SocketHungUp()))) {
      // Whatever it wrote before it went is still read.
      take = TakeFrame(frame, fd) == Take::Frame ? Take::Frame : Take::End;
    }
    if (wait_ == RingWait::Poll && (take == Take::Frame || armWhenEmpty)) KeepPollFdExact();
    return take;
  }

  Take TakeFrame(std::vector<uint8_t>* frame, int* fd) {
    uint32_t tag = 0;
    Result<bool> taken = reader_.TryRead(frame, &tag);
    if (!taken.ok()) return Take::End;
    if (!taken.value()) return Take::Nothing;
    peer_.Ring(reader_.TakeWriterArm());
    if (tag == kFrameWithFd) {
      *fd = ReceiveFd(socket_);
      if (*fd < 0) return Take::End;
    } else if (tag != kPlainFrame) {
      return Take::End;
    }
    return Take::Frame;
  }

  // Step 4 on the futex, for a frame: false when the time ran out.
  bool SleepOn(uint32_t seen) {
    own_.PublishRunning(false);
    const int64_t asleep = MonotonicNs();
    const bool woken = own_.Sleep(seen, kPeerCheckMs);
    if (woken) frameSpin_.Slept(MonotonicNs() - asleep);
    own_.PublishRunning(true);
    return woken;
  }

  // The peer's process ended or closed its end.
  bool SocketHungUp() {
    pollfd ready{socket_, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Waits as Receive does, for room in the outbound ring; false once the reader has gone.
  bool WaitForRoom(uint32_t length) {
    const auto roomOrEnd = [&] { return writer_.HasRoom(length) || writer_.ReaderClosed(); };
    if (!SpinWhilePeerRuns(peer_, roomSpin_, roomOrEnd)) {
      const uint32_t seen = own_.Sequence();
      writer_.ArmForRoom(WakeBy::Futex);
      if (!roomOrEnd()) {
        own_.PublishRunning(false);
        const bool woken = own_.Sleep(seen, kPeerCheckMs);
        own_.PublishRunning(true);
        if (!woken && SocketHungUp()) return false;
      }
      writer_.DisarmForRoom();
    }
    return !writer_.ReaderClosed();
  }

  // PollFd readable while a frame waits: the eventfd stays signalled while the ring holds
  // frames; once the ring is empty, it is emptied and the ring armed, so that the writer's
  // next frame signals it. A writer's signal that lands after the emptying only makes the
  // next TryReceive find nothing (and empty it again).
  void KeepPollFdExact() {
    if (!reader_.Empty()) {
      if (!eventSet_) own_.SignalEvent();
      eventSet_ = true;
      return;
    }
    if (eventSet_ || stale_) own_.DrainEvent();
    eventSet_ = false;
    stale_ = false;
    reader_.Arm(WakeBy::Event);
    armed_ = true;
    if (!reader_.Empty() || reader_.WriterClosed()) {  // the end, too, makes PollFd readable
      if (reader_.Disarm()) own_.SignalEvent();
      eventSet_ = true;
      armed_ = false;
    }
  }

  SharedMemory in_;
  SharedMemory out_;
  RingReader reader_;
  RingWriter writer_;
  Doorbell own_;
  Doorbell peer_;
  int socket_;
  int epoll_;
  RingWait wait_;
  SpinBudget frameSpin_;
  SpinBudget roomSpin_;
  bool armed_ = false;     // Poll: the ring asks the writer for an eventfd signal
  bool eventSet_ = false;  // Poll: the eventfd counts a signal (ours, or one a writer owes)
  bool stale_ = false;     // Poll: it may count one that is of no use any more
};

int Dup(int fd) {
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

Result<int> MakeEpoll(int eventFd, int socket) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Error("epoll_create1 failed");
  epoll_event event{};
  event.events = EPOLLIN;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, eventFd, &event) != 0 ||
      epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
    close(epoll);
    return Error("epoll_ctl failed");
  }
  return epoll;
}

}  // namespace

RingChannelEnd::~RingChannelEnd() {
  Close();
}

void RingChannelEnd::Close() {
  for (int* fd : {&socket, &inRing, &outRing, &ownBell, &ownEvent, &peerBell, &peerEvent}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

RingChannelEnd::RingChannelEnd(RingChannelEnd&& other) noexcept
    : socket(std::exchange(other.socket, -1)),
      inRing(std::exchange(other.inRing, -1)),
      outRing(std::exchange(other.outRing, -1)),
      ownBell(std::exchange(other.ownBell, -1)),
      ownEvent(std::exchange(other.ownEvent, -1)),
      peerBell(std::exchange(other.peerBell, -1)),
      peerEvent(std::exchange(other.peerEvent, -1)),
      capacity(other.capacity) {}

namespace {

// What two joined ends share: a ring each way, a bell for each, the socket pair.
struct Parts {
  SharedMemory toSecond;
  SharedMemory toFirst;
  Doorbell firstBell;
  Doorbell secondBell;
  int sockets[2] = {-1, -1};
};

Result<Parts> MakeParts(uint32_t capacity) {
  if (!ValidRingCapacity(capacity)) return Error("ring capacity " + std::to_string(capacity));
  Parts parts;
  Result<SharedMemory> toSecond = SharedMemory::Create("zemra-ring", kRingControlBytes + capacity);
  if (!toSecond.ok()) return toSecond.error();
  Result<SharedMemory> toFirst = SharedMemory::Create("zemra-ring", kRingControlBytes + capacity);
  if (!toFirst.ok()) return toFirst.error();
  Result<Doorbell> firstBell = Doorbell::Create();
  if (!firstBell.ok()) return firstBell.error();
  Result<Doorbell> secondBell = Doorbell::Create();
  if (!secondBell.ok()) return secondBell.error();
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, parts.sockets) != 0) {
    return Error("socketpair failed");
  }
  parts.toSecond = std::move(toSecond).value();
  parts.toFirst = std::move(toFirst).value();
  parts.firstBell = std::move(firstBell).value();
  parts.secondBell = std::move(secondBell).value();
  return parts;
}

void Fill(RingChannelEnd& end, int socket, const SharedMemory& in, const SharedMemory& out,
          const Doorbell& own, const Doorbell& peer, uint32_t capacity) {
  end.socket = socket;
  end.inRing = Dup(in.fd());
  end.outRing = Dup(out.fd());
  end.ownBell = Dup(own.MemoryFd());
  end.ownEvent = Dup(own.EventFd());
  end.peerBell = Dup(peer.MemoryFd());
  end.peerEvent = Dup(peer.EventFd());
  end.capacity = capacity;
}

Result<std::unique_ptr<Channel>> MakeChannel(SharedMemory in, SharedMemory out, uint32_t capacity,
                                             Doorbell own, Doorbell peer, int socket,
                                             RingWait wait) {
  int epoll = -1;
  if (wait == RingWait::Poll) {
    Result<int> made = MakeEpoll(own.EventFd(), socket);
    if (!made.ok()) {
      close(socket);
      return made.error();
    }
    epoll = made.value();
  }
  return std::unique_ptr<Channel>(
      std::make_unique<RingChannel>(std::move(in), std::move(out), capacity, std::move(own),
                                    std::move(peer), socket, epoll, wait));
}

}  // namespace

Result<std::pair<RingChannelEnd, RingChannelEnd>> MakeRingChannelEnds(uint32_t capacity) {
  Result<Parts> parts = MakeParts(capacity);
  if (!parts.ok()) return parts.error();
  const Parts& made = parts.value();
  std::pair<RingChannelEnd, RingChannelEnd> ends;
  Fill(ends.first, made.sockets[0], made.toFirst, made.toSecond, made.firstBell, made.secondBell,
       capacity);
  Fill(ends.second, made.sockets[1], made.toSecond, made.toFirst, made.secondBell, made.firstBell,
       capacity);
  return ends;
}

Result<OpenedRingChannel> MakeRingChannel(RingWait wait, uint32_t capacity) {
  Result<Parts> parts = MakeParts(capacity);
  if (!parts.ok()) return parts.error();
  Parts& made = parts.value();
  OpenedRingChannel opened;
  Fill(opened.peer, made.sockets[1], made.toSecond, made.toFirst, made.secondBell, made.firstBell,
       capacity);
  Result<std::unique_ptr<Channel>> channel =
      MakeChannel(std::move(made.toFirst), std::move(made.toSecond), capacity,
                  std::move(made.firstBell), std::move(made.secondBell), made.sockets[0], wait);
  if (!channel.ok()) return channel.error();
  opened.channel = std::move(channel).value();
  opened.socket = made.sockets[0];
  return opened;
}

Result<std::unique_ptr<Channel>> OpenRingChannel(const RingChannelEnd& end, RingWait wait) {
  if (!ValidRingCapacity(end.capacity))
    return Error("ring capacity " + std::to_string(end.capacity));
  Result<SharedMemory> in = SharedMemory::Map(end.inRing, kRingControlBytes + end.capacity);
  if (!in.ok()) return in.error();
  Result<SharedMemory> out = SharedMemory::Map(end.outRing, kRingControlBytes + end.capacity);
  if (!out.ok()) return out.error();
  Result<Doorbell> own = Doorbell::Open(end.ownBell, end.ownEvent);
  if (!own.ok()) return own.error();
  Result<Doorbell> peer = Doorbell::Open(end.peerBell, end.peerEvent);
  if (!peer.ok()) return peer.error();
  const int socket = Dup(end.socket);
  if (socket < 0) return Error("a ring channel without its socket");
  return MakeChannel(std::move(in).value(), std::move(out).value(), end.capacity,
                     std::move(own).value(), std::move(peer).value(), socket, wait);
}

}  // namespace zemra::link
