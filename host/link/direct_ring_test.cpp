#include "host/link/direct_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zemra::link {
namespace {

// A ring's memory file as a receiver's host gets it, and what it does with each it must
// refuse: the capacity is the frame's, and only a sealed file of exactly that ring's size maps.
TEST(DirectRingTest, ARingHandedOverMapsOnlyWithAValidCapacityAndItsOwnFile) {
  struct Case {
    const char* what;
    std::function<int()> file;  // the descriptor handed over, or -1
    uint32_t capacity;
    bool maps;
  } cases[] = {
      {"a ring of the kernel's size",
       [] { return dup(SharedMemory::Create("t", kDirectRingBytes).value().fd()); },
       kDirectRingCapacity, true},
      {"a capacity not a power of two",
       [] { return dup(SharedMemory::Create("t", kRingControlBytes + 3000).value().fd()); }, 3000,
       false},
      {"a capacity of nothing",
       [] { return dup(SharedMemory::Create("t", kRingControlBytes).value().fd()); }, 0, false},
      {"a capacity beyond the file",
       [] { return dup(SharedMemory::Create("t", kDirectRingBytes).value().fd()); },
       kDirectRingCapacity * 2, false},
      {"a file without seals",
       [] {
         const int fd = memfd_create("t", MFD_CLOEXEC);
         if (ftruncate(fd, kDirectRingBytes) != 0) return -1;
         return fd;
       },
       kDirectRingCapacity, false},
      {"no file", [] { return -1; }, kDirectRingCapacity, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.file();
    Result<SharedMemory> mapped = MapDirectRing(fd, c.capacity);
    EXPECT_EQ(mapped.ok(), c.maps);
    if (mapped.ok()) {
      EXPECT_EQ(mapped.value().fd(), -1);  // only the mapping is kept
    }
    if (fd >= 0) close(fd);
  }
}

// Records go through whole, each with its header's words; a record too short for its header
// or with a tag fails the ring; the kernel sees records until the reader takes them or drops
// the ring.
TEST(DirectRingTest, RecordsCarryTheirWordsAndABrokenOneFailsTheRing) {
  Result<SharedMemory> memory = SharedMemory::Create("t", kDirectRingBytes);
  ASSERT_TRUE(memory.ok());
  const RingMemory ring = DirectRingMemory(memory.value(), kDirectRingCapacity);
  RingWriter writer(ring);
  RingReader reader(ring);
  std::vector<uint8_t> scratch;
  DirectRecord record;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
  ASSERT_TRUE(WriteDirect(writer, {-4, 7, 123456789012, 11, 12}, bytes).value());
  EXPECT_TRUE(RingHoldsRecords(ring.control, ring.capacity));
  ASSERT_TRUE(ReadDirect(reader, scratch, &record).value());
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
  EXPECT_EQ(record.selector, -4);
  EXPECT_EQ(record.pairSeq, 7u);
  EXPECT_EQ(record.stampNs, 123456789012u);
  EXPECT_EQ(record.framesBefore, 11u);
  EXPECT_EQ(record.written, 12u);
  EXPECT_EQ(record.bytes, bytes);
  EXPECT_FALSE(ReadDirect(reader, scratch, &record).value());

  struct Case {
    const char* what;
    uint32_t tag;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"shorter than its header", 0, {1, 2, 3}},
      {"tagged as no direct record is", 1, std::vector<uint8_t>(sizeof(DirectRecordHeader), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SharedMemory> fresh = SharedMemory::Create("t", kDirectRingBytes);
    ASSERT_TRUE(fresh.ok());
    const RingMemory bad = DirectRingMemory(fresh.value(), kDirectRingCapacity);
    RingWriter badWriter(bad);
    RingReader badReader(bad);
    ASSERT_TRUE(badWriter.TryWrite(c.tag, c.raw.data(), static_cast<uint32_t>(c.raw.size())).value());
    EXPECT_FALSE(ReadDirect(badReader, scratch, &record).ok());
  }
  // A reader that dropped its ring leaves nothing in it that counts.
  ASSERT_TRUE(WriteDirect(writer, {4, 8, 0, 0, 0}, bytes).value());
  EXPECT_TRUE(RingHoldsRecords(ring.control, ring.capacity));
  reader.Close();
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
}

}  // namespace
}  // namespace zemra::link
