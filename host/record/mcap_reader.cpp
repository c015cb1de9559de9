/*
 * Parses MCAP data held as one byte vector. Opening checks the magic and the footer, then fills
 * the schemas, channels, statistics and chunk indexes from the summary. A later message read goes
 * from a chunk index to its chunk, on to the message indexes and from there to the messages, and
 * copies the payloads out. Those reads are const and depend on what opening checked, above all
 * that the chunks lie before summaryStart_, so no read may come before a successful open.
 */
#include "host/record/mcap_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <tuple>

#include "host/record/mcap_bytes.h"
#include "host/record/mcap_format.h"

namespace zemra::record {
namespace {

// content is a view into the bytes the record was read from and owns nothing, so those bytes have
// to outlive it.
struct Record {
  uint8_t op;
  std::span<const uint8_t> content;
};

// The next record of r, or none at the end; r fails on a record that runs past the end.
std::optional<Record> NextRecord(ByteReader& r) {
  if (r.AtEnd()) return std::nullopt;
  const uint8_t op = r.U8();
  const uint64_t length = r.U64();
  const std::span<const uint8_t> content = r.Take(length);
  // One check covers the three reads, since a failed reader hands out zeros and empty spans. The
  // caller sees no record both at the end and on failure, and has to ask r.ok() to tell them
  // apart.
  if (!r.ok()) return std::nullopt;
  return Record{op, content};
}

// The entries get a reader confined to the map's own byte length, so a bad entry cannot run into
// the fields behind the map. A repeated key keeps its last value.
std::map<std::string, std::string> StringMap(ByteReader& r) {
  ByteReader entries(r.Bytes());
  std::map<std::string, std::string> map;
  while (r.ok() && entries.ok() && !entries.AtEnd()) {
    std::string key = entries.String();
    map[key] = entries.String();
  }
  // No span has this many bytes left, so the caller's single check of r also covers the entries.
  if (!entries.ok()) r.Take(UINT64_MAX);  // fails r
  return map;
}

}  // namespace

Result<McapReader> McapReader::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path, 0, "cannot be read");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  Result<McapReader> reader = FromBytes(std::move(bytes));
  // FromBytes() knows no path, so its error is made anew with the path; errors of later reads take
  // it from name_.
  if (!reader.ok()) return Error(path, 0, reader.error().message);
  reader->name_ = path;
  return reader;
}

// The reader keeps offsets into bytes_ and no spans, so it can be returned and moved without
// anything pointing at an old buffer.
Result<McapReader> McapReader::FromBytes(std::vector<uint8_t> bytes) {
  McapReader reader;
  reader.bytes_ = std::move(bytes);
  Status read = reader.ReadSummary();
  if (!read.ok()) return read.error();
  return reader;
}

// Goes through the ids in ascending order, so of several channels with one topic the lowest id is
// returned.
std::optional<uint16_t> McapReader::ChannelOf(const std::string& topic) const {
  for (const auto& [id, channel] : channels_) {
    if (channel.topic == topic) return id;
  }
  return std::nullopt;
}

Status McapReader::ReadSummary() {
  const std::span<const uint8_t> all(bytes_);
  constexpr uint64_t kMagic = sizeof kMcapMagic;
  constexpr uint64_t kFooter = kRecordPrefixSize + kFooterContentSize;
  // The size test has to come first: below 45 bytes (two magics of 8 and a footer of 29) the
  // comparisons and the subtraction for footerAt would leave the buffer.
  if (all.size() < 2 * kMagic + kFooter || std::memcmp(all.data(), kMcapMagic, kMagic) != 0 ||
      std::memcmp(all.data() + all.size() - kMagic, kMcapMagic, kMagic) != 0) {
    return Bad("not an MCAP file (magic)");
  }
  // The footer has a fixed size, so it is found from the end: in a file of 1000 bytes it begins at
  // 1000 - 8 - 29 = 963.
  const uint64_t footerAt = all.size() - kMagic - kFooter;
  ByteReader footer(all.subspan(footerAt, kFooter));
  if (footer.U8() != static_cast<uint8_t>(McapOp::Footer) || footer.U64() != kFooterContentSize) {
    return Bad("no footer record before the closing magic");
  }
  summaryStart_ = footer.U64();
  const uint64_t summaryOffsetStart = footer.U64();
  const uint32_t summaryCrc = footer.U32();
  if (summaryStart_ == 0) return Bad("no summary section");
  // The subtractions and subspans below rely on this order: magic, summary start, summary offsets
  // if there are any, footer.
  if (summaryStart_ < kMagic || summaryStart_ > footerAt || summaryOffsetStart > footerAt ||
      (summaryOffsetStart != 0 && summaryOffsetStart < summaryStart_)) {
    return Bad("footer offsets outside the file");
  }
  // A stored CRC of 0 means that none was computed. The bytes covered end 4 before the footer's
  // end, just ahead of the CRC field.
  if (summaryCrc != 0 &&
      Crc(all.subspan(summaryStart_, footerAt + kFooter - 4 - summaryStart_)) != summaryCrc) {
    return Bad("summary CRC mismatch");
  }
  const uint64_t summaryEnd = summaryOffsetStart != 0 ? summaryOffsetStart : footerAt;
  ByteReader records(all.subspan(summaryStart_, summaryEnd - summaryStart_));
  while (std::optional<Record> record = NextRecord(records)) {
    // A reader for each record keeps its fields from running into the next record. Bytes left over
    // after the known fields are ignored.
    ByteReader r(record->content);
    switch (static_cast<McapOp>(record->op)) {
      case McapOp::Schema: {
        McapSchema s;
        s.id = r.U16();
        s.name = r.String();
        s.encoding = r.String();
        const std::span<const uint8_t> data = r.Bytes();
        s.data.assign(data.begin(), data.end());
        schemas_[s.id] = std::move(s);
        break;
      }
      case McapOp::Channel: {
        McapChannel c;
        c.id = r.U16();
        c.schemaId = r.U16();
        c.topic = r.String();
        c.encoding = r.String();
        c.metadata = StringMap(r);
        channels_[c.id] = std::move(c);
        break;
      }
      case McapOp::Statistics: {
        statistics_.messageCount = r.U64();
        r.U16();  // schemas
        r.U32();  // channels
        r.U32();  // attachments
        r.U32();  // metadata
        statistics_.chunkCount = r.U32();
        statistics_.startTime = r.U64();
        statistics_.endTime = r.U64();
        ByteReader counts(r.Bytes());
        while (r.ok() && counts.ok() && !counts.AtEnd()) {
          const uint16_t channel = counts.U16();
          statistics_.channelMessageCounts[channel] = counts.U64();
        }
        if (!counts.ok()) return Bad("bad statistics record");
        break;
      }
      case McapOp::ChunkIndex: {
        ChunkIndex c;
        c.startTime = r.U64();
        c.endTime = r.U64();
        c.start = r.U64();
        c.length = r.U64();
        ByteReader offsets(r.Bytes());
        while (r.ok() && offsets.ok() && !offsets.AtEnd()) {
          const uint16_t channel = offsets.U16();
          c.indexOffsets[channel] = offsets.U64();
        }
        r.U64();  // message index length
        if (r.String() != "") return Bad("a compressed chunk (only uncompressed ones are read)");
        // The length is compared with what is left before the summary, because start + length
        // could overflow. The test of start before it keeps the subtraction from wrapping.
        if (!offsets.ok() || c.start >= summaryStart_ || c.length > summaryStart_ - c.start) {
          return Bad("bad chunk index record");
        }
        // Chunks follow each other, so that no chunk is read (and copied) twice.
        if (!chunks_.empty() && c.start < chunks_.back().start + chunks_.back().length) {
          return Bad("chunk indexes out of order or overlapping");
        }
        chunks_.push_back(std::move(c));
        break;
      }
      default:
        break;  // records this reader does not need
    }
    if (!r.ok()) return Bad("a summary record shorter than its fields");
  }
  if (!records.ok()) return Bad("a summary record runs past its section");
  // Done after the loop, so that a channel may stand before its schema in the summary. Schema id 0
  // means the channel has none.
  for (const auto& [id, channel] : channels_) {
    if (channel.schemaId != 0 && schemas_.count(channel.schemaId) == 0) {
      return Bad("channel " + channel.topic + " names a missing schema");
    }
  }
  return {};
}

Result<std::vector<McapMessage>> McapReader::ReadMessages(uint64_t startNs, uint64_t endNs,
                                                          std::optional<uint16_t> channel) const {
  // (log time, chunk, offset in the chunk) orders the messages as they were logged.
  std::vector<std::tuple<uint64_t, size_t, uint64_t, McapMessage>> found;
  const std::span<const uint8_t> all(bytes_);
  for (size_t n = 0; n < chunks_.size(); ++n) {
    const ChunkIndex& index = chunks_[n];
    // Both ends are inclusive: a chunk that ends exactly at startNs is still read. The CRC of a
    // skipped chunk is not checked.
    if (index.endTime < startNs || index.startTime > endNs) continue;
    ByteReader at(all.subspan(index.start, index.length));
    const std::optional<Record> chunk = NextRecord(at);
    if (!chunk || chunk->op != static_cast<uint8_t>(McapOp::Chunk)) {
      return Bad("no chunk where its index points");
    }
    ByteReader c(chunk->content);
    c.U64();
    c.U64();
    const uint64_t size = c.U64();
    const uint32_t crc = c.U32();
    if (c.String() != "") return Bad("a compressed chunk");
    const std::span<const uint8_t> records = c.Take(c.U64());
    // Without compression the stored length and the uncompressed size have to be the same number.
    if (!c.ok() || records.size() != size) return Bad("bad chunk record");
    if (crc != 0 && Crc(records) != crc) return Bad("chunk CRC mismatch");
    for (const auto& [id, offset] : index.indexOffsets) {
      if (channel && *channel != id) continue;
      // Message indexes lie in the data section; this also keeps the subtraction in the next line
      // from wrapping.
      if (offset >= summaryStart_) return Bad("a message index outside the data section");
      ByteReader ir(all.subspan(offset, summaryStart_ - offset));
      const std::optional<Record> record = NextRecord(ir);
      if (!record || record->op != static_cast<uint8_t>(McapOp::MessageIndex)) {
        return Bad("no message index where its chunk index points");
      }
      ByteReader entries(record->content);
      if (entries.U16() != id) return Bad("a message index of another channel");
      ByteReader list(entries.Bytes());
      std::set<uint64_t> places;  // one entry a message, so that none is copied twice
      while (entries.ok() && list.ok() && !list.AtEnd()) {
        const uint64_t time = list.U64();
        const uint64_t place = list.U64();
        // A cut entry reads as zeros and must not be taken for a message. With 20 bytes of entries
        // the second time fails here, and the check after the loop reports it.
        if (!list.ok()) break;
        if (time < startNs || time > endNs) continue;
        if (place >= records.size()) return Bad("a message index entry outside its chunk");
        if (!places.insert(place).second) return Bad("two index entries for one message");
        // The place counts from the start of the chunk's records, not from the start of the file.
        ByteReader mr(records.subspan(place));
        const std::optional<Record> message = NextRecord(mr);
        if (!message || message->op != static_cast<uint8_t>(McapOp::Message)) {
          return Bad("no message where its index points");
        }
        ByteReader m(message->content);
        McapMessage out;
        out.channel = m.U16();
        out.sequence = m.U32();
        out.logTime = m.U64();
        out.publishTime = m.U64();
        const std::span<const uint8_t> data = m.Rest();
        // The message has to agree with the index that led to it, or the filters on channel and
        // time would have passed something else.
        if (!m.ok() || out.channel != id || out.logTime != time) {
          return Bad("a message that its index does not describe");
        }
        out.data.assign(data.begin(), data.end());
        found.emplace_back(time, n, place, std::move(out));
      }
      if (!entries.ok() || !list.ok()) return Bad("bad message index record");
    }
  }
  // Compares the three keys and leaves the message out. No two entries tie, as chunks do not
  // overlap and a place occurs once in a chunk, so the order is the same on each read.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<McapMessage> messages;
  messages.reserve(found.size());
  for (auto& entry : found) messages.push_back(std::move(std::get<3>(entry)));
  return messages;
}

Status McapReader::VerifyDataSection() const {
  constexpr uint64_t kDataEnd = kRecordPrefixSize + 4;
  // The data end record takes 9 + 4 = 13 bytes directly before the summary. With the opening magic
  // that makes at least 21, and less would wrap the subtraction below.
  if (summaryStart_ < sizeof kMcapMagic + kDataEnd) return Bad("no data end record");
  ByteReader r(std::span<const uint8_t>(bytes_).subspan(summaryStart_ - kDataEnd, kDataEnd));
  if (r.U8() != static_cast<uint8_t>(McapOp::DataEnd) || r.U64() != 4) {
    return Bad("no data end record before the summary");
  }
  const uint32_t crc = r.U32();
  // Covers the file from its opening magic up to the data end record; 0 again means no CRC was
  // stored.
  if (crc != 0 && Crc(std::span<const uint8_t>(bytes_).first(summaryStart_ - kDataEnd)) != crc) {
    return Bad("data section CRC mismatch");
  }
  return {};
}

}  // namespace zemra::record
