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

struct TestRing {
  TestRing()
      : memory(SharedMemory::Create("t", kDirectRingBytes).value()),
        ring(DirectRingMemory(memory, kDirectRingCapacity)),
        writer(ring),
        reader(ring) {}
  RingControl& Control() { return *reinterpret_cast<RingControl*>(memory.data()); }
  SharedMemory memory;
  RingMemory ring;
  RingWriter writer;
  RingReader reader;
  std::vector<uint8_t> scratch;
};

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
         const uint64_t tail = std::atomic_ref<uint64_t>(r.Control().tail).load();
         const uint32_t length = kDirectRingCapacity;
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
      ASSERT_TRUE(WriteDirect(r.writer, {4, number, 0, 0, 0}, bytes).value());
    }
    for (int i = 0; i < c.taken; ++i) {
      DirectRecord record;
      ASSERT_TRUE(ReadDirect(r.reader, r.scratch, &record).value());
    }
    if (c.scribble) c.scribble(r);
    const uint64_t tail = std::atomic_ref<uint64_t>(r.Control().tail).load();
    EXPECT_EQ(NextUnreadNumber(r.ring), c.next);
    EXPECT_EQ(UnreadRecords(r.ring), c.unread);
    // Looking takes nothing.
    EXPECT_EQ(std::atomic_ref<uint64_t>(r.Control().tail).load(), tail);
  }
}

}  // namespace
}  // namespace zemra::link
