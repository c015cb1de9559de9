// Reads an MCAP file written by McapWriter (or any writer of uncompressed chunks with message
// indexes and a summary): the summary is read through the footer, and messages are found
// through the chunk indexes and message indexes, so that a read of a time span opens only the
// chunks that overlap it. Every CRC on the way is checked: the summary's on Open(), each
// chunk's as it is read, the data section's by VerifyDataSection(). Everything in the file is
// checked against the file's bounds before use. The whole file is held in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/base/result.h"

namespace zemra::record {

struct McapSchema {
  uint16_t id;
  std::string name;
  std::string encoding;
  std::vector<uint8_t> data;
};

struct McapChannel {
  uint16_t id;
  uint16_t schemaId;
  std::string topic;
  std::string encoding;
  std::map<std::string, std::string> metadata;
};

struct McapMessage {
  uint16_t channel;
  uint32_t sequence;
  uint64_t logTime;
  uint64_t publishTime;
  std::vector<uint8_t> data;
};

struct McapStatistics {
  uint64_t messageCount = 0;
  uint32_t chunkCount = 0;
  uint64_t startTime = 0;
  uint64_t endTime = 0;
  std::map<uint16_t, uint64_t> channelMessageCounts;
};

class McapReader {
 public:
  static Result<McapReader> Open(const std::string& path);
  // The same from bytes in memory (tests, fuzzing).
  static Result<McapReader> FromBytes(std::vector<uint8_t> bytes);

  const std::map<uint16_t, McapSchema>& schemas() const { return schemas_; }
  const std::map<uint16_t, McapChannel>& channels() const { return channels_; }
  const McapStatistics& statistics() const { return statistics_; }
  size_t chunkCount() const { return chunks_.size(); }
  std::optional<uint16_t> ChannelOf(const std::string& topic) const;

  // The messages logged in [startNs, endNs], in log time order (file order among equals),
  // of every channel, or of `channel` alone when given.
  Result<std::vector<McapMessage>> ReadMessages(uint64_t startNs = 0, uint64_t endNs = UINT64_MAX,
                                                std::optional<uint16_t> channel = {}) const;
  // The data section's CRC, as the data end record gives it, against the bytes.
  Status VerifyDataSection() const;

 private:
  struct ChunkIndex {
    uint64_t startTime, endTime, start, length;
    std::map<uint16_t, uint64_t> indexOffsets;
  };

  McapReader() = default;
  Status ReadSummary();
  Error Bad(const std::string& what) const { return Error(name_, 0, what); }

  std::string name_ = "MCAP data";
  std::vector<uint8_t> bytes_;
  uint64_t summaryStart_ = 0;
  std::map<uint16_t, McapSchema> schemas_;
  std::map<uint16_t, McapChannel> channels_;
  McapStatistics statistics_;
  std::vector<ChunkIndex> chunks_;
};

}  // namespace zemra::record
