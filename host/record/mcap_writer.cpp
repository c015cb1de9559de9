/*
 * Writes an MCAP file from front to back without seeking. Messages gather in a chunk in memory,
 * which goes out with its message indexes once it is big enough; closing adds the data end record,
 * the summary and the footer. The bytes reach the file through Emit(), whose running offset and
 * CRC supply the positions in the indexes and the checksum of the data section. Schemas and
 * channels are kept until the end, because the chunks that use them and the summary each repeat
 * them. A failed write is remembered and reported by Close().
 */
#include "host/record/mcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/record/mcap_bytes.h"
#include "host/record/mcap_format.h"

namespace zemra::record {
namespace {

// One record: opcode, length, then the content that fill() appends.
template <typename Fill>
void AppendRecord(std::vector<uint8_t>& out, McapOp op, Fill fill) {
  ByteWriter w(out);
  w.U8(static_cast<uint8_t>(op));
  // A position and not a pointer, since the buffer may move while fill() appends.
  const size_t lengthAt = out.size();
  w.U64(0);
  fill(w);
  // The 8 is the length field itself: a data end record at the start of a buffer has lengthAt 1
  // and ends at 13, which leaves 4 bytes of content.
  const uint64_t length = out.size() - lengthAt - 8;
  std::memcpy(out.data() + lengthAt, &length, sizeof length);
}

// The length in front counts bytes, not entries, and leaves out its own 4: one entry k to v gives
// 4 + 1 + 4 + 1 = 10.
void Map(ByteWriter& w, const std::map<std::string, std::string>& map) {
  const size_t at = w.size();
  w.U32(0);
  for (const auto& [key, value] : map) {
    w.String(key);
    w.String(value);
  }
  w.PatchU32(at, static_cast<uint32_t>(w.size() - at - 4));
}

}  // namespace

Result<std::unique_ptr<McapWriter>> McapWriter::Open(const std::string& path,
                                                     const McapWriterOptions& options) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Error(path, 0, std::strerror(errno));
  std::unique_ptr<McapWriter> writer(new McapWriter(file, options));
  writer->path_ = path;
  std::vector<uint8_t> start(kMcapMagic, kMcapMagic + sizeof kMcapMagic);
  AppendRecord(start, McapOp::Header, [&](ByteWriter& w) {
    w.String(options.profile);
    w.String(options.library);
  });
  // Magic and header pass through Emit() as well, since chunk positions count from the file's
  // first byte and the data section's CRC begins there.
  writer->Emit(start);
  return writer;
}

McapWriter::McapWriter(std::FILE* file, const McapWriterOptions& options)
    : file_(file), options_(options) {}

// Finishes a file its owner did not close. The result is dropped here, so a caller who needs to
// know whether the file was written calls Close() first.
McapWriter::~McapWriter() {
  (void)Close();
}

// After a failed write nothing more goes to the file, while the offset and the CRC run on; Close()
// then reports the failure.
void McapWriter::Emit(const std::vector<uint8_t>& bytes) {
  if (!failed_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    failed_ = true;
  }
  offset_ += bytes.size();
  dataCrc_ = Crc(bytes, dataCrc_);
}

// Ids are the position plus 1, because 0 stands for no schema; lookups subtract the 1 again.
// Nothing is written until a channel with this schema gets a message or the file is closed.
uint16_t McapWriter::AddSchema(const std::string& name, const std::string& encoding,
                               std::span<const uint8_t> data) {
  const auto id = static_cast<uint16_t>(schemas_.size() + 1);
  schemas_.push_back({id, name, encoding, {data.begin(), data.end()}});
  schemaInChunk_.push_back(false);
  return id;
}

uint16_t McapWriter::AddChannel(uint16_t schemaId, const std::string& topic,
                                const std::string& encoding,
                                const std::map<std::string, std::string>& metadata) {
  const auto id = static_cast<uint16_t>(channels_.size() + 1);
  channels_.push_back({id, schemaId, topic, encoding, metadata});
  return id;
}

namespace {

void SchemaRecord(std::vector<uint8_t>& out, uint16_t id, const std::string& name,
                  const std::string& encoding, std::span<const uint8_t> data) {
  AppendRecord(out, McapOp::Schema, [&](ByteWriter& w) {
    w.U16(id);
    w.String(name);
    w.String(encoding);
    w.Bytes(data);
  });
}

}  // namespace

void McapWriter::ChannelRecord(std::vector<uint8_t>& out, const Channel& channel) {
  AppendRecord(out, McapOp::Channel, [&](ByteWriter& w) {
    w.U16(channel.id);
    w.U16(channel.schemaId);
    w.String(channel.topic);
    w.String(channel.encoding);
    Map(w, channel.metadata);
  });
}

void McapWriter::Write(uint16_t channelId, uint64_t timeNs, std::span<const uint8_t> data) {
  // A write after Close() or to an unknown channel is dropped without an error.
  if (closed_ || channelId == 0 || channelId > channels_.size()) return;
  const uint64_t logTimeNs = options_.timeOriginNs + timeNs;
  Channel& channel = channels_[channelId - 1];
  // A reader of one chunk alone finds the schema and channel of each of its messages in it.
  if (!channel.inChunk) {
    // The schema goes in ahead of the channel that refers to it, and once per chunk even when
    // several channels share it.
    if (channel.schemaId != 0 && !schemaInChunk_[channel.schemaId - 1]) {
      const Schema& s = schemas_[channel.schemaId - 1];
      SchemaRecord(chunk_, s.id, s.name, s.encoding, s.data);
      schemaInChunk_[channel.schemaId - 1] = true;
    }
    ChannelRecord(chunk_, channel);
    channel.inChunk = true;
  }
  // Noted after the schema and channel and before the message, so it is the place of the message's
  // opcode within the chunk's records.
  chunkIndex_[channelId].emplace_back(logTimeNs, chunk_.size());
  AppendRecord(chunk_, McapOp::Message, [&](ByteWriter& w) {
    w.U16(channelId);
    w.U32(channel.sequence++);
    w.U64(logTimeNs);
    w.U64(logTimeNs);
    w.Raw(data.data(), data.size());
  });
  ++channel.count;
  // Messages may come out of time order, so both ends are tracked: times 25 and then 20 give a
  // chunk from 20 to 25. The first message sets both, whatever the last chunk left there.
  chunkStart_ = chunkHasMessages_ ? std::min(chunkStart_, logTimeNs) : logTimeNs;
  chunkEnd_ = chunkHasMessages_ ? std::max(chunkEnd_, logTimeNs) : logTimeNs;
  chunkHasMessages_ = true;
  firstTime_ = messages_ == 0 ? logTimeNs : std::min(firstTime_, logTimeNs);
  lastTime_ = messages_ == 0 ? logTimeNs : std::max(lastTime_, logTimeNs);
  ++messages_;
  // Tested after the message is in, so a chunk can exceed chunkBytes, and a message larger than
  // the limit still fits whole into one.
  if (chunk_.size() >= options_.chunkBytes) CloseChunk();
}

void McapWriter::CloseChunk() {
  // Nothing waits when Close() follows directly on a full chunk or on no messages at all.
  if (!chunkHasMessages_) return;
  ChunkIndex index{chunkStart_, chunkEnd_, offset_, 0, 0, chunk_.size(), {}};
  std::vector<uint8_t> out;
  AppendRecord(out, McapOp::Chunk, [&](ByteWriter& w) {
    w.U64(chunkStart_);
    w.U64(chunkEnd_);
    w.U64(chunk_.size());
    w.U32(Crc(chunk_));
    w.String("");
    w.U64(chunk_.size());
    w.Raw(chunk_.data(), chunk_.size());
  });
  // Taken before the message indexes are appended, so it spans the chunk record alone, its 9 bytes
  // of opcode and length included.
  index.length = out.size();
  for (const auto& item : chunkIndex_) {
    const uint16_t channel = item.first;
    const auto& entries = item.second;  // not a binding: the lambda below takes it
    // offset_ stays at the chunk's start until Emit() below, so adding the bytes gathered so far
    // gives the index record's place in the file.
    index.indexOffsets[channel] = offset_ + out.size();
    AppendRecord(out, McapOp::MessageIndex, [&](ByteWriter& w) {
      w.U16(channel);
      // An entry is two u64, 16 bytes: three messages give 48.
      w.U32(static_cast<uint32_t>(entries.size() * 16));
      for (const auto& [time, at] : entries) {
        w.U64(time);
        w.U64(at);
      }
    });
  }
  index.indexLength = out.size() - index.length;
  Emit(out);
  chunks_.push_back(index);
  chunk_.clear();
  chunkIndex_.clear();
  chunkHasMessages_ = false;
  // The next chunk has to carry its schemas and channels again.
  for (Channel& channel : channels_) channel.inChunk = false;
  std::fill(schemaInChunk_.begin(), schemaInChunk_.end(), false);
}

Status McapWriter::Close() {
  // A repeated call gives the first call's outcome and writes nothing, which lets the destructor
  // call this after the owner did.
  if (closed_) return failed_ ? Status(Error(path_, 0, "could not be written")) : Status();
  CloseChunk();
  closed_ = true;
  std::vector<uint8_t> dataEnd;
  // The CRC is read before Emit() adds this record, so it covers the bytes in front of it and not
  // the record itself.
  AppendRecord(dataEnd, McapOp::DataEnd, [&](ByteWriter& w) { w.U32(dataCrc_); });
  Emit(dataEnd);

  // The summary, one group of records of one kind after another, each group's place noted.
  const uint64_t summaryStart = offset_;
  std::vector<uint8_t> summary;
  std::vector<std::pair<McapOp, std::pair<uint64_t, uint64_t>>> groups;
  auto group = [&](McapOp op, auto fill) {
    const size_t start = summary.size();
    fill();
    // A kind without records gets no summary offset.
    if (summary.size() > start) {
      groups.push_back({op, {summaryStart + start, summary.size() - start}});
    }
  };
  group(McapOp::Schema, [&] {
    for (const Schema& s : schemas_) SchemaRecord(summary, s.id, s.name, s.encoding, s.data);
  });
  group(McapOp::Channel, [&] {
    for (const Channel& c : channels_) ChannelRecord(summary, c);
  });
  group(McapOp::Statistics, [&] {
    AppendRecord(summary, McapOp::Statistics, [&](ByteWriter& w) {
      w.U64(messages_);
      w.U16(static_cast<uint16_t>(schemas_.size()));
      w.U32(static_cast<uint32_t>(channels_.size()));
      w.U32(0);
      w.U32(0);
      w.U32(static_cast<uint32_t>(chunks_.size()));
      w.U64(firstTime_);
      w.U64(lastTime_);
      const size_t at = w.size();
      w.U32(0);
      for (const Channel& c : channels_) {
        w.U16(c.id);
        w.U64(c.count);
      }
      w.PatchU32(at, static_cast<uint32_t>(w.size() - at - 4));
    });
  });
  group(McapOp::ChunkIndex, [&] {
    for (const ChunkIndex& c : chunks_) {
      AppendRecord(summary, McapOp::ChunkIndex, [&](ByteWriter& w) {
        w.U64(c.startTime);
        w.U64(c.endTime);
        w.U64(c.start);
        w.U64(c.length);
        // An entry is a u16 and a u64, 10 bytes.
        w.U32(static_cast<uint32_t>(c.indexOffsets.size() * 10));
        for (const auto& [channel, at] : c.indexOffsets) {
          w.U16(channel);
          w.U64(at);
        }
        w.U64(c.indexLength);
        w.String("");
        w.U64(c.size);
        w.U64(c.size);
      });
    }
  });
  // Taken before the summary offset records are appended, as this is where they begin.
  const uint64_t summaryOffsetStart = summaryStart + summary.size();
  for (const auto& made : groups) {
    const McapOp op = made.first;
    const auto& place = made.second;
    AppendRecord(summary, McapOp::SummaryOffset, [&](ByteWriter& w) {
      w.U8(static_cast<uint8_t>(op));
      w.U64(place.first);
      w.U64(place.second);
    });
  }
  // The footer's CRC covers everything from the summary up to the CRC field.
  ByteWriter w(summary);
  // Written by hand because the CRC also covers the footer's opcode and length. AppendRecord()
  // fills in the length only after the content, too late for a CRC inside that content.
  w.U8(static_cast<uint8_t>(McapOp::Footer));
  w.U64(kFooterContentSize);
  w.U64(summaryStart);
  w.U64(summaryOffsetStart);
  w.U32(Crc(summary));
  w.Raw(kMcapMagic, sizeof kMcapMagic);
  Emit(summary);
  // fclose() writes out what is still buffered, so a full disk may show only here. It is called
  // after an earlier failure too, to release the file.
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  if (failed_) return Error(path_, 0, "could not be written");
  return {};
}

}  // namespace zemra::record
