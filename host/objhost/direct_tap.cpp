// The tap ring's writer in one object host.
#include "host/objhost/direct_tap.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/link/ends_page.h"
#include "host/link/frames.h"
#include "host/objhost/link_table.h"

namespace zemra::objhost {
namespace {

std::unique_ptr<link::MappedRingWriter> tap;
std::optional<link::TapReplyHeader> keptReply;
std::vector<uint8_t> keptReplyBytes;
uint64_t deliversBegun = 0;
uint64_t deliversTapped = 0;  // as the last Delivers record said

// Room for a record of `length` bytes, or a tap that is over: what the wait looks for.
class TapRoom final : public link::AlsoWaitFor {
 public:
  explicit TapRoom(uint32_t length) : length_(length) {}
  bool Ready() override {
    return tap->writer.HasRoom(length_) || tap->writer.ReaderClosed() || tap->writer.Failed();
  }
  void Arm() override { tap->writer.ArmForRoom(link::WakeBy::Futex); }
  void Disarm() override { tap->writer.DisarmForRoom(); }

 private:
  uint32_t length_;
};

// What the kernel sends while the host waits for room: a message to run later, a Direct
// frame, or the Unload, which the dispatch loop takes up once the record is in.
void TakeWhileWaiting(std::vector<uint8_t> frame, int fd) {
  link::FrameHeader header;
  const uint8_t* payload = nullptr;
  if (!link::ParseFrame(frame, &header, &payload)) std::_Exit(122);
  if (header.kind == static_cast<uint32_t>(link::FrameKind::Unload)) {
    if (fd >= 0) close(fd);
    State().unloadAsked = true;
    return;
  }
  if (!Handed(std::move(frame), fd)) std::_Exit(122);
}

// Wakes the kernel and waits until the tap has room for `length` bytes (or is over).
void AwaitRoom(uint32_t length) {
  State().channel->WakePeer();
  TapRoom room(length);
  std::vector<uint8_t> frame;
  int fd = -1;
  while (tap != nullptr && !room.Ready()) {
    const link::Channel::Take take = State().channel->ReceiveOr(&frame, &fd, room);
    if (take == link::Channel::Take::End) std::_Exit(0);  // the kernel is gone
    if (take == link::Channel::Take::Frame) TakeWhileWaiting(std::move(frame), fd);
    frame.clear();
  }
}

}  // namespace

void TakeTapRing(int fd, uint32_t capacity) {
  if (tap != nullptr) return;
  Result<link::SharedMemory> memory = link::MapDirectRing(fd, capacity);
  if (memory.ok())
    tap = std::make_unique<link::MappedRingWriter>(std::move(memory).value(), capacity);
}

void DeliverBegins() {
  ++deliversBegun;
}

bool Tapping() {
  return tap != nullptr;
}

void KeepReply(const link::TapReplyHeader& header, std::span<const uint8_t> bytes) {
  if (tap == nullptr) return;
  keptReply = header;
  const link::EndsPage* ends = State().ends;
  if (ends != nullptr && link::ReadTapBytes(ends)) {
    keptReplyBytes.assign(bytes.begin(), bytes.end());
  } else {
    keptReplyBytes.clear();
  }
}

namespace {

// One record in, waiting for room while the ring is full; false when the tap is over.
template <class Write>
bool Append(uint32_t length, Write write) {
  for (;;) {
    // The kernel dropped the tap, or it is broken: this host's direct messages go untapped.
    if (tap->writer.ReaderClosed()) {
      tap.reset();
      return false;
    }
    Result<bool> written = write();
    if (!written.ok()) {
      tap.reset();
      return false;
    }
    if (written.value()) {
      // Past the fill mark: the kernel drains before the ring is full (tap_ring.h).
      if (tap->writer.TakeReaderArmPastMark() != link::WakeBy::None) State().channel->WakePeer();
      return true;
    }
    // Full: the kernel drains on its wake-ups, and says when it made room (TapRoom's arm).
    AwaitRoom(length);
    if (tap == nullptr) return false;
  }
}

}  // namespace

void TapDirect(const link::TapRecordHeader& header, bool call, std::span<const uint8_t> bytes) {
  const std::optional<link::TapReplyHeader> reply = std::exchange(keptReply, std::nullopt);
  if (tap == nullptr) return;
  if (deliversTapped != deliversBegun) {
    if (!Append(sizeof deliversBegun,
                [&] { return link::WriteTapDelivers(tap->writer, deliversBegun); })) {
      return;
    }
    deliversTapped = deliversBegun;
  }
  if (reply && call) {
    const auto length = static_cast<uint32_t>(sizeof *reply + keptReplyBytes.size());
    if (!Append(length, [&] { return link::WriteTapReply(tap->writer, *reply, keptReplyBytes); })) {
      return;
    }
  }
  const auto length = static_cast<uint32_t>(sizeof header + bytes.size());
  Append(length, [&] { return link::WriteTap(tap->writer, header, call, bytes); });
}

}  // namespace zemra::objhost
