// The MCAP writer and reader together: what is written comes back, by time span and channel,
// through the indexes; every CRC catches a flipped byte in what it covers.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/record/mcap_reader.h"
#include "host/record/mcap_writer.h"
#include "testkit/test_folder.h"

namespace zemra::record {
namespace {

// The low two bytes of n, low byte first, make each sample payload different: 32 gives 20 00 ab in
// hex.
std::vector<uint8_t> Payload(uint64_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xab};
}

// 100 messages on two channels, every 10 ns, in chunks of a few hundred bytes; channel 2's
// messages are logged out of order within each chunk, as sinks may see them.
void WriteSample(const std::string& path) {
  McapWriterOptions options;
  // Small enough that the 100 messages spread over several chunks, so the reads have to choose
  // among them.
  options.chunkBytes = 400;
  Result<std::unique_ptr<McapWriter>> opened = McapWriter::Open(path, options);
  EXPECT_TRUE(opened.ok());
  McapWriter& writer = *opened.value();
  const uint8_t schema[] = {'{', '}'};
  const uint16_t s = writer.AddSchema("S", "jsonschema", schema);
  const uint16_t a = writer.AddChannel(s, "/a", "json", {{"k", "v"}});
  const uint16_t b = writer.AddChannel(0, "/b", "raw");
  for (uint64_t n = 0; n < 100; n += 2) {
    writer.Write(a, n * 10, Payload(n));
    // For n = 0 this logs at 10 + 15 = 25 and for n = 2 at 30 - 5 = 25, with /a's message of time
    // 20 written in between. The sample so has steps back in time as well as equal times. The -5
    // becomes a huge unsigned number, and the sum wraps back to the intended value.
    writer.Write(b, (n + 1) * 10 + ((n % 4) == 0 ? 15 : -5), Payload(n + 1));
  }
  EXPECT_TRUE(writer.Close().ok());
}

TEST(McapTest, ReadsBackChannelsStatisticsAndMessagesByTimeThroughTheIndex) {
  testkit::TestFolder folder("mcap");
  const std::string path = folder.Path("a.mcap");
  WriteSample(path);
  Result<McapReader> reader = McapReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  EXPECT_TRUE(reader->VerifyDataSection().ok());
  EXPECT_GT(reader->chunkCount(), 3u);
  EXPECT_EQ(reader->statistics().messageCount, 100u);
  EXPECT_EQ(reader->statistics().chunkCount, reader->chunkCount());
  ASSERT_EQ(reader->channels().size(), 2u);
  EXPECT_EQ(reader->channels().at(1).metadata.at("k"), "v");
  EXPECT_EQ(reader->schemas().at(1).name, "S");
  EXPECT_EQ(reader->channels().at(2).schemaId, 0);

  Result<std::vector<McapMessage>> all = reader->ReadMessages();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 100u);
  // Comparing with a plain less-than lets equal log times pass, and /b has pairs of them.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& x, const auto& y) { return x.logTime < y.logTime; }));

  // A span inside the file: exactly the messages logged in it, of one channel when asked.
  Result<std::vector<McapMessage>> span = reader->ReadMessages(305, 604);
  ASSERT_TRUE(span.ok());
  size_t expected = 0;
  // The full read, filtered here by hand, gives the count that the read through the indexes has to
  // match; each comparison adds 0 or 1.
  for (const McapMessage& m : all.value()) expected += m.logTime >= 305 && m.logTime <= 604;
  EXPECT_EQ(span->size(), expected);
  for (const McapMessage& m : span.value()) EXPECT_TRUE(m.logTime >= 305 && m.logTime <= 604);
  Result<std::vector<McapMessage>> onlyA = reader->ReadMessages(305, 604, 1);
  ASSERT_TRUE(onlyA.ok());
  ASSERT_EQ(onlyA->size(), 15u);  // 320, 340, ... 600
  EXPECT_EQ(onlyA->front().logTime, 320u);
  // /a logs n * 10 for even n, so time 320 is n = 32. That is its 17th message, and sequence
  // numbers begin at 0, hence 16 below.
  EXPECT_EQ(onlyA->front().data, Payload(32));
  EXPECT_EQ(onlyA->front().sequence, 16u);
}

TEST(McapTest, RefusesDamagedFiles) {
  testkit::TestFolder folder("mcap-damage");
  const std::string path = folder.Path("a.mcap");
  WriteSample(path);
  const std::string text = testkit::ReadWholeFile(path);
  const std::vector<uint8_t> good(text.begin(), text.end());
  Result<McapReader> intact = McapReader::FromBytes(good);
  ASSERT_TRUE(intact.ok());

  struct Case {
    const char* what;
    size_t at;            // the byte flipped
    const char* failsIn;  // "open", "read" or "data"
  };
  // Where the footer's opcode stands: 8 bytes of closing magic and a record of 9 + 20 bytes lie
  // from there to the end.
  const size_t footer = good.size() - 8 - 29;
  // Byte 12 is in the header record, which the reader does not parse, so the data section's CRC
  // alone notices it. The summary offset is the footer's second u64, behind the 9 bytes of opcode
  // and length and the 8 of the summary start.
  const Case cases[] = {
      {"the header", 12, "data"},
      {"a message inside the first chunk", 200, "read"},
      {"the summary", good.size() - 200, "open"},
      {"the footer's summary offset", footer + 9 + 8, "open"},
      {"the closing magic", good.size() - 3, "open"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= 0x40;
    Result<McapReader> reader = McapReader::FromBytes(bad);
    // The first stage that fails gives the name. A flipped message byte would break the data
    // section's CRC too, but the chunk's CRC meets it earlier.
    const std::string stage = !reader.ok()                        ? "open"
                              : !reader->ReadMessages().ok()      ? "read"
                              : !reader->VerifyDataSection().ok() ? "data"
                                                                  : "none";
    EXPECT_EQ(stage, c.failsIn) << c.what;
  }
  // Lengths 0 and 10 are below the smallest possible file; the longer cuts no longer end in the
  // closing magic.
  for (size_t size : {size_t{0}, size_t{10}, good.size() / 2, good.size() - 1}) {
    EXPECT_FALSE(McapReader::FromBytes({good.begin(), good.begin() + size}).ok()) << size;
  }
}

TEST(McapTest, AnEmptyRecordingIsValid) {
  testkit::TestFolder folder("mcap-empty");
  const std::string path = folder.Path("e.mcap");
  {
    Result<std::unique_ptr<McapWriter>> writer = McapWriter::Open(path);
    ASSERT_TRUE(writer.ok());
    // A channel without messages makes no chunk, yet it stands in the summary, so the file still
    // has one to read.
    writer.value()->AddChannel(0, "/x", "raw");
    ASSERT_TRUE(writer.value()->Close().ok());
  }
  Result<McapReader> reader = McapReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  EXPECT_EQ(reader->chunkCount(), 0u);
  EXPECT_TRUE(reader->ReadMessages()->empty());
  EXPECT_TRUE(reader->VerifyDataSection().ok());
}

TEST(McapTest, OpenSaysWhyAFileCannotBeWritten) {
  testkit::TestFolder folder("mcap-open");
  // Opening a file for writing creates no folders, so the missing ones make it fail, and the error
  // has to name the path.
  Result<std::unique_ptr<McapWriter>> writer = McapWriter::Open(folder.Path("no/such/a.mcap"));
  ASSERT_FALSE(writer.ok());
  EXPECT_NE(writer.error().Text().find("no/such/a.mcap"), std::string::npos);
}

}  // namespace
}  // namespace zemra::record
