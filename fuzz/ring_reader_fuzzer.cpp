// Fuzzes the shared-memory ring's reader (and writer) against a peer that scribbles: a ring of
// 256 bytes in ordinary heap memory, each part its own allocation so that ASan sees any byte
// touched outside it. An honest writer and the reader take turns with scribbles on the shared
// words and the data. Checked: nothing is read longer than the ring allows; a failed side stays
// failed; while nobody scribbled, the reader gives back exactly what the writer wrote, in order.
//
// Input: steps, each an op byte then its operands.
// op % 8: 0 the writer writes (length byte, tag byte, then bytes from the input, zero-padded);
// 1 scribble 8 bytes (offset u16 % 384: below 128 the control block, above it the data);
// 2 the reader reads; 3 the head is set (8 bytes); 4 the tail is set (8 bytes); 5 the reader
// reads a direct record (direct_ring.h), a Send or a Call, and the kernel looks at the ring as
// it does at a direct ring it made, both for what it holds and record by record (ring_peek.h);
// 6 the kernel looks at the reply that the reader takes next (virtual time, ring_peek.h), and
// the reader reads a reply record (a direct Call's caller); 7 the reader reads a tap record
// (tap_ring.h), with the message's bytes or without them as the next byte says, the ends of as
// many Delivers heard as the byte after says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "host/link/direct_ring.h"
#include "host/link/ring_peek.h"
#include "host/link/shm_ring.h"
#include "host/link/tap_ring.h"

namespace {

using namespace zemra;
using namespace zemra::link;

constexpr uint32_t kCapacity = 256;

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  void Take(void* to, size_t n) {
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(to)[i] = Byte();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto control = std::make_unique<uint8_t[]>(kRingControlBytes);
  auto bytes = std::make_unique<uint8_t[]>(kCapacity);
  const RingMemory memory{control.get(), bytes.get(), kCapacity};
  RingWriter writer(memory);
  RingReader reader(memory);
  RingPeek peek(memory);
  bool peekFailed = false;
  std::deque<std::vector<uint8_t>> written;
  bool scribbled = false;
  // The reader's tail as its writer sees it: what the reader has given back.
  const auto tail = [&] {
    uint64_t word;
    std::memcpy(&word, control.get() + offsetof(RingControl, tail), sizeof word);
    return word;
  };
  Input in{data, size};
  while (in.size > 0) {
    const uint8_t op = in.Byte() % 8;
    switch (op) {
      case 0: {
        std::vector<uint8_t> message(in.Byte());
        const uint32_t tag = in.Byte();
        in.Take(message.data(), message.size());
        Result<bool> put =
            writer.TryWrite(tag, message.data(), static_cast<uint32_t>(message.size()));
        if (put.ok() && put.value()) written.push_back(message);
        if (writer.Failed() && writer.TryWrite(0, nullptr, 0).ok()) std::abort();
        break;
      }
      case 1: {
        uint16_t offset;
        in.Take(&offset, sizeof offset);
        offset %= 128 + kCapacity;
        uint8_t* at = offset < 128 ? control.get() + offset : bytes.get() + (offset - 128);
        const size_t room = offset < 128 ? 128 - offset : 128 + kCapacity - offset;
        uint8_t value[8];
        in.Take(value, sizeof value);
        std::memcpy(at, value, room < 8 ? room : 8);
        scribbled = true;
        break;
      }
      case 2: {
        std::vector<uint8_t> message;
        uint32_t tag = 0;
        const bool failedBefore = reader.Failed();
        Result<bool> got = reader.TryRead(&message, &tag);
        if (failedBefore && got.ok()) std::abort();
        if (!got.ok() && !reader.Failed()) std::abort();
        if (got.ok() && got.value()) {
          if (message.size() > MaxRingMessage(kCapacity)) std::abort();
          if (!scribbled) {
            if (written.empty() || written.front() != message) std::abort();
            written.pop_front();
          }
        }
        if (!scribbled && got.ok() && !got.value() && !written.empty()) std::abort();
        if (!scribbled && !got.ok()) std::abort();
        break;
      }
      case 5: {
        std::vector<uint8_t> scratch;
        DirectRecord record;
        const bool failedBefore = reader.Failed();
        Result<bool> got = ReadDirect(reader, scratch, &record);
        if (failedBefore && got.ok()) std::abort();
        if (got.ok() && got.value()) {
          if (record.bytes.size() + sizeof(DirectRecordHeader) > MaxRingMessage(kCapacity)) {
            std::abort();
          }
        }
        // What the honest writer wrote was taken, as a record or refused as none.
        if (!scribbled && !reader.Failed() && !written.empty() && (!got.ok() || got.value())) {
          written.pop_front();
        }
        RingHoldsRecords(control.get(), kCapacity);
        // As the kernel looks: never again after the first error.
        if (!peekFailed) {
          Result<bool> seen = peek.Next(scratch, &record);
          peekFailed = !seen.ok();
          if (seen.ok() && seen.value() &&
              record.bytes.size() + sizeof(DirectRecordHeader) > MaxRingMessage(kCapacity)) {
            std::abort();
          }
        }
        break;
      }
      case 6: {
        std::vector<uint8_t> scratch;
        DirectReply reply;
        const uint64_t tailBefore = tail();
        Result<bool> seen = NextUnreadReply(memory, scratch, &reply);
        if (seen.ok() && seen.value() &&
            reply.bytes.size() + sizeof(DirectReplyHeader) > MaxRingMessage(kCapacity)) {
          std::abort();
        }
        if (tail() != tailBefore) std::abort();  // a look takes nothing
        const bool failedBefore = reader.Failed();
        Result<bool> got = ReadReply(reader, scratch, &reply);
        if (failedBefore && got.ok()) std::abort();
        if (got.ok() && got.value() &&
            reply.bytes.size() + sizeof(DirectReplyHeader) > MaxRingMessage(kCapacity)) {
          std::abort();
        }
        if (!scribbled && !reader.Failed() && !written.empty() && (!got.ok() || got.value())) {
          written.pop_front();
        }
        break;
      }
      case 7: {
        const bool withBytes = (in.Byte() & 1) != 0;
        const uint64_t deliversHeard = in.Byte();
        std::vector<uint8_t> drained(in.Byte());  // a drain's bytes before this record's
        const size_t before = drained.size();
        TapRecord record;
        const bool failedBefore = reader.Failed();
        const uint64_t tailBefore = tail();
        Result<TapRead> got = ReadTap(reader, withBytes, deliversHeard, drained, &record);
        if (failedBefore && got.ok()) std::abort();
        const bool taken = got.ok() && got.value() == TapRead::Taken;
        if (!taken && drained.size() != before) std::abort();
        if (taken && (record.bytesAt != before || drained.size() != before + record.byteCount)) {
          std::abort();
        }
        // A record that waits is left where it lies, and only a Delivers record past those heard
        // waits; one taken is no more than those.
        if (got.ok() && got.value() == TapRead::Waits &&
            (tail() != tailBefore || record.tag != kTapDeliversTag ||
             record.delivers <= deliversHeard)) {
          std::abort();
        }
        if (taken && record.tag == kTapDeliversTag &&
            (record.delivers > deliversHeard || record.byteCount != 0)) {
          std::abort();
        }
        if (taken && record.tag == kTapReplyTag) {
          const TapReplyHeader& h = record.reply;
          if (record.byteCount != (withBytes ? h.size : 0u) || h.size > kMaxMessageBytes) {
            std::abort();
          }
        } else if (taken && record.tag != kTapDeliversTag) {
          const TapRecordHeader& h = record.header;
          if (record.byteCount != (withBytes ? h.size : 0u) || h.size > kMaxDirectMessage ||
              h.sentNs > h.startNs || h.startNs > h.endNs) {
            std::abort();
          }
        }
        if (!scribbled && !reader.Failed() && !written.empty() && (!got.ok() || taken)) {
          written.pop_front();
        }
        break;
      }
      default: {
        uint64_t value;
        in.Take(&value, sizeof value);
        const size_t word = op == 3 ? offsetof(RingControl, head) : offsetof(RingControl, tail);
        std::memcpy(control.get() + word, &value, sizeof value);
        scribbled = true;
        break;
      }
    }
  }
  return 0;
}
