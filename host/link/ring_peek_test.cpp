// The ring maker's looks at where a direct ring's reader stands: the number it takes next and
// what it has not taken, whatever the two sides have scribbled on their words.
#include "host/link/ring_peek.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace zemra::link {
namespace {

// Both sides of one ring in one process. The members build on each other, so their order matters:
// the memory first, then the view of it, then the writer and reader over that view.
struct TestRing {
  TestRing()
      : memory(SharedMemory::Create("t", kDirectRingBytes).value()),
        ring(DirectRingMemory(memory, kDirectRingCapacity)),
        writer(ring),
        reader(ring) {}
  // The shared words themselves, at the start of the mapping. A store here changes what the looks
  // read but not the positions that `writer` and `reader` keep for themselves.
  RingControl& Control() { return *reinterpret_cast<RingControl*>(memory.data()); }
  SharedMemory memory;
  RingMemory ring;
  RingWriter writer;
  RingReader reader;
  std::vector<uint8_t> scratch;
};

// The bad tails fail in different places. A tail of 4 is no multiple of 8, so the look's reader
// starts out failed; a tail of 1 << 20 lies past the head, so head - tail wraps to a huge distance
// when Peek loads the head. Either way there is no next number and the count is 0.
TEST(RingPeekTest, TheLooksAtTheReadersPlaceSeeWhatItTakesNextAndWhatIsLeft) {
  struct Case {
    const char* what;
    std::vector<uint32_t> written;  // pair numbers
    int taken;                      // by the reader
    std::function<void(TestRing&)> scribble;
    std::optional<uint32_t> next;
    uint32_t unread;
  } cases[] = {
      {"an empty ring", {}, 0, nullptr, std::nullopt, 0},
      {"nothing taken yet", {3, 4, 5}, 0, nullptr, 3, 3},
      {"two taken", {3, 4, 5}, 2, nullptr, 5, 1},
      {"all taken", {3, 4}, 2, nullptr, std::nullopt, 0},
      {"its reader dropped it", {3, 4}, 0, [](TestRing& r) { r.reader.Close(); }, std::nullopt, 2},
      {"a tail between two records",
       {3, 4},
       0,
       [](TestRing& r) { std::atomic_ref<uint64_t>(r.Control().tail).store(4); },
       std::nullopt,
       0},
      {"a tail past the head",
       {3, 4},
       0,
       [](TestRing& r) { std::atomic_ref<uint64_t>(r.Control().tail).store(1 << 20); },
       std::nullopt,
       0},
      {"a record that lies about its length",
       {3, 4},
       1,
       [](TestRing& r) {
         // One record was taken, so the tail is where the second begins. The ring has not wrapped
         // yet, so the position serves as an offset into the data without a mask.
         const uint64_t tail = std::atomic_ref<uint64_t>(r.Control().tail).load();
         // A message as long as the whole ring leaves no room for its header, so Peek refuses it.
         const uint32_t length = kDirectRingCapacity;
         // The length is the first word of a record's header.
         std::memcpy(r.ring.data + tail, &length, sizeof length);
       },
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRing r;
    const uint8_t bytes[8] = {};
    for (const uint32_t number : c.written) {
      // The second field is the number that NextUnreadNumber gives back.
      ASSERT_TRUE(WriteDirect(r.writer, {4, number, 0, 0, 0}, bytes).value());
    }
    for (int i = 0; i < c.taken; ++i) {
      DirectRecord record;
      ASSERT_TRUE(ReadDirect(r.reader, r.scratch, &record).value());
    }
    if (c.scribble) c.scribble(r);
    // Read after the scribble, so that a bad tail must also survive the looks unchanged.
    const uint64_t tail = std::atomic_ref<uint64_t>(r.Control().tail).load();
    EXPECT_EQ(NextUnreadNumber(r.ring), c.next);
    EXPECT_EQ(UnreadRecords(r.ring), c.unread);
    // Looking takes nothing.
    EXPECT_EQ(std::atomic_ref<uint64_t>(r.Control().tail).load(), tail);
  }
}

// The kernel's look at the reply a caller reads next (virtual time): it sees that reply's
// words and bytes, nothing once the reader took it or dropped the ring, and an error for a
// record that is no reply; it takes nothing.
TEST(RingPeekTest, TheLookAtTheNextReplySeesWhatTheCallerReadsNext) {
  // `ok` tells a look that fails from one that finds nothing: both have no `next`, but only the
  // first returns an Error.
  struct Case {
    const char* what;
    std::vector<uint32_t> written;  // Call numbers
    int taken;
    std::function<void(TestRing&)> scribble;
    bool ok;
    std::optional<uint32_t> next;
  } cases[] = {
      {"an empty ring", {}, 0, nullptr, true, std::nullopt},
      {"one reply", {7}, 0, nullptr, true, 7},
      {"the first taken", {7, 8}, 1, nullptr, true, 8},
      {"all taken", {7}, 1, nullptr, true, std::nullopt},
      {"its reader dropped it", {7}, 0, [](TestRing& r) { r.reader.Close(); }, true, std::nullopt},
      {"a Send record where a reply was due",
       {},
       0,
       [](TestRing& r) {
         const uint8_t bytes[4] = {};
         // A failed ASSERT in here leaves the lambda, not the test.
         ASSERT_TRUE(WriteDirect(r.writer, {4, 1, 0, 0, 0}, bytes).value());
       },
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRing r;
    for (const uint32_t number : c.written) {
      // The number goes into the bytes and, plus 100, into the header, so words or bytes taken
      // from the wrong reply show: reply 8 carries 108 and {1, 2, 8}.
      const uint8_t bytes[3] = {1, 2, static_cast<uint8_t>(number)};
      ASSERT_TRUE(WriteReply(r.writer, {number, 0, 3, number + 100}, bytes).value());
    }
    for (int i = 0; i < c.taken; ++i) {
      DirectReply reply;
      ASSERT_TRUE(ReadReply(r.reader, r.scratch, &reply).value());
    }
    if (c.scribble) c.scribble(r);
    const uint64_t tail = std::atomic_ref<uint64_t>(r.Control().tail).load();
    DirectReply reply;
    const Result<bool> seen = NextUnreadReply(r.ring, r.scratch, &reply);
    ASSERT_EQ(seen.ok(), c.ok);
    // Checked before the failing case is skipped: a look that ends in an Error must leave the tail
    // alone too.
    EXPECT_EQ(std::atomic_ref<uint64_t>(r.Control().tail).load(), tail);
    if (!c.ok) continue;
    ASSERT_EQ(seen.value(), c.next.has_value());
    if (!c.next) continue;
    EXPECT_EQ(reply.header.callSeq, *c.next);
    EXPECT_EQ(reply.header.framesBefore, *c.next + 100);
    EXPECT_EQ(reply.bytes, (std::vector<uint8_t>{1, 2, static_cast<uint8_t>(*c.next)}));
  }
}

}  // namespace
}  // namespace zemra::link
