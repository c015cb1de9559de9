// The bytes that both ends of the link rely on: each layout written through its struct and
// compared with the words a peer reads, so that a moved field fails here.
#include "host/link/frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/link/direct_ring.h"
#include "host/link/ends_page.h"
#include "host/link/operations.h"
#include "host/link/tap_ring.h"

namespace zemra::link {
namespace {

// Each word goes out lowest byte first by shifting, so the expected bytes are little-endian
// whatever the byte order of the machine that runs the test: 0x01020304 becomes 04 03 02 01.
// Signed fields are given as their two's complement word, -7 as 0xfffffff9.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

// Takes a layout through StoreWords into six words, as many as a FrameHeader has args. The array
// starts uninitialised and a shorter layout is still expected to end in zeros, so StoreWords has
// to clear the words that its layout leaves over.
template <class Layout>
std::vector<uint8_t> HeaderWordsOf(const Layout& layout) {
  uint32_t words[6];
  StoreWords(words, layout);
  std::vector<uint8_t> bytes(sizeof words);
  std::memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

// Layouts carried in a frame's args go through HeaderWordsOf and are compared as six words with
// zeros behind them. Records and pages are copied whole with memcpy, so that their size counts
// too: padding inside one makes the byte vectors differ in length.
TEST(LinkLayouts, EachLayoutHasTheBytesItsPeerReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"a Deliver that wants a reply",
       HeaderWordsOf(DeliverWords{-7, 0x1234, kDeliverWantsReply, 0x89abcdef, 0x12, 9}),
       Words({0xfffffff9, 0x1234, 1, 0x89abcdef, 0x12, 9})},
      {"a timer's Deliver, the clock standing",
       HeaderWordsOf(DeliverWords{5, 1, kDeliverTimer | kDeliverClockStands, 8000000, 0, 0}),
       Words({5, 1, 6, 8000000, 0, 0})},
      {"the answer to FinishStartup", HeaderWordsOf(StartupWords{0x11223344, 0x55, 1}),
       Words({0x11223344, 0x55, 1, 0, 0, 0})},
      {"the timers pending", HeaderWordsOf(TimerCountWords{3}), Words({3, 0, 0, 0, 0, 0})},
      {"a region's words", HeaderWordsOf(RegionWords{9, 8192, 5000}),
       Words({9, 8192, 5000, 0, 0, 0})},
      {"a Tell",
       MakeFrame(FrameHeader{static_cast<uint32_t>(FrameKind::Tell), 17, 0, 0, {0x101, 5}}, nullptr,
                 0),
       Words({6, 17, 0, 0, 0x101, 5, 0, 0, 0, 0})},
      {"the credit a Send earned", HeaderWordsOf(SendWords{64}), Words({64, 0, 0, 0, 0, 0})},
      {"the ends page",
       [] {
         EndsPage page{0x01020304, 1, 1, 1};
         std::vector<uint8_t> bytes(sizeof page);
         std::memcpy(bytes.data(), &page, sizeof page);
         return bytes;
       }(),
       Words({0x01020304, 1, 1, 1})},
      {"a Call numbered for its pair", HeaderWordsOf(CallArgs{0x101, 4, 64, 7}),
       Words({0x101, 4, 64, 7, 0, 0})},
      {"a ring handed over", HeaderWordsOf(DirectWords{DirectWhat::OutboundRing, 0x102, 65536, 0}),
       Words({2, 0x102, 65536, 0, 0, 0})},
      {"a number skipped", HeaderWordsOf(DirectWords{DirectWhat::Skipped, 0x103, 0, 12}),
       Words({5, 0x103, 0, 12, 0, 0})},
      {"a record's turn", HeaderWordsOf(TurnWords{0x105, 9, kTurnSkip, 0x10, 0x20}),
       Words({0x105, 9, 1, 0x10, 0x20, 0})},
      {"a direct record's header",
       [] {
         // The 64-bit third field must lie low word first, right behind two 32-bit ones:
         // 0x0000000500000004 reads as 4, then 5. The whole header is six words, 24 bytes.
         const DirectRecordHeader header{-2, 3, 0x0000000500000004, 8, 9};
         std::vector<uint8_t> bytes(sizeof header);
         std::memcpy(bytes.data(), &header, sizeof header);
         return bytes;
       }(),
       Words({0xfffffffe, 3, 4, 5, 8, 9})},
      {"a tap ring handed over", HeaderWordsOf(DirectWords{DirectWhat::TapRing, 0, 262144, 0}),
       Words({8, 0, 262144, 0, 0, 0})},
      {"a tap record's header",
       [] {
         // Four 32-bit fields put the first 64-bit one at byte 16, so the three follow without
         // padding and their halves read 4 to 9 in order.
         const TapRecordHeader header{
             -2, 0x105, 3, 40, 0x0000000500000004, 0x0000000700000006, 0x0000000900000008};
         std::vector<uint8_t> bytes(sizeof header);
         std::memcpy(bytes.data(), &header, sizeof header);
         return bytes;
       }(),
       Words({0xfffffffe, 0x105, 3, 40, 4, 5, 6, 7, 8, 9})},
      {"a status page in an entry",
       [] {
         const DirectStatus status{2, 1, 4, 0x104, 0x0000000700000006, 0};
         std::vector<uint8_t> bytes(sizeof status);
         std::memcpy(bytes.data(), &status, sizeof status);
         return bytes;
       }(),
       Words({2, 1, 4, 0x104, 6, 7, 0, 0})},
      {"a status page waiting on a direct Call",
       [] {
         // PackWaiting's result fills the last two words: the OID 0x105 is the low one, and the
         // high one holds the number 9 with the true as its top bit, 0x80000000 | 9. That leaves
         // 31 bits for the number.
         const DirectStatus status{0, 0, 0, 0, 0, PackWaiting({0x105, 9, true})};
         std::vector<uint8_t> bytes(sizeof status);
         std::memcpy(bytes.data(), &status, sizeof status);
         return bytes;
       }(),
       Words({0, 0, 0, 0, 0, 0, 0x105, 0x80000009})},
      {"a Call's words in its record",
       [] {
         const DirectCallWords call{64, 3};
         std::vector<uint8_t> bytes(sizeof call);
         std::memcpy(bytes.data(), &call, sizeof call);
         return bytes;
       }(),
       Words({64, 3})},
      {"a reply record's header",
       [] {
         const DirectReplyHeader header{3, -6, 200, 11};
         std::vector<uint8_t> bytes(sizeof header);
         std::memcpy(bytes.data(), &header, sizeof header);
         return bytes;
       }(),
       Words({3, 0xfffffffa, 200, 11})},
      {"a caller awaiting its direct reply", HeaderWordsOf(AwaitReplyArgs{0x107, 5}),
       Words({0x107, 5, 0, 0, 0, 0})},
      {"the answer that its reply is in the ring", HeaderWordsOf(DirectReplyWords{40, 1}),
       Words({40, 1, 0, 0, 0, 0})},
      {"a reply ring handed over",
       HeaderWordsOf(DirectWords{DirectWhat::ReplyInbound, 0x106, kReplyRingCapacity, 0}),
       Words({10, 0x106, 16384, 0, 0, 0})},
      {"a frame with its payload",
       MakeFrame(
           FrameHeader{static_cast<uint32_t>(FrameKind::Deliver), 2, -3, 0, {1, 2, 3, 4, 5, 6}},
           "\x0a\x0b", 2),
       [] {
         // The header passed in says 0 for payloadSize; the 2 in the fourth word is what MakeFrame
         // put there from its size argument. The payload follows the ten header words as it is, so
         // the frame has 42 bytes.
         std::vector<uint8_t> bytes = Words({4, 2, 0xfffffffd, 2, 1, 2, 3, 4, 5, 6});
         bytes.insert(bytes.end(), {0x0a, 0x0b});
         return bytes;
       }()},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run names every layout that differs.
  for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

}  // namespace
}  // namespace zemra::link
