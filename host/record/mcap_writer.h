// Writes an MCAP file (layout in mcap_format.h): messages go into chunks of about chunkBytes,
// each followed by its message indexes; Close() writes the summary (schemas, channels,
// statistics, chunk indexes), the summary offsets and the footer. Schemas and channels are
// added before their first message. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/base/result.h"

namespace zemra::record {

struct McapWriterOptions {
  std::string profile;  // "" : no profile
  std::string library = "zemra";
  uint64_t chunkBytes = 1 << 20;  // a chunk is closed once its records pass this
  // Added to every log time given to Write: the date (ns since 1970) of a log time of 0.
  uint64_t timeOriginNs = 0;
};

class McapWriter {
 public:
  static Result<std::unique_ptr<McapWriter>> Open(const std::string& path,
                                                  const McapWriterOptions& options = {});
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Ids count from 1 (a schema id of 0 means no schema).
  uint16_t AddSchema(const std::string& name, const std::string& encoding,
                     std::span<const uint8_t> data);
  uint16_t AddChannel(uint16_t schemaId, const std::string& topic, const std::string& encoding,
                      const std::map<std::string, std::string>& metadata = {});
  // The message is logged (and published) at timeOriginNs + timeNs. REQUIRES: channel came
  // from AddChannel.
  void Write(uint16_t channel, uint64_t timeNs, std::span<const uint8_t> data);
  // Ends the file; the first write error of the file's life, if any. Closing twice is a no-op.
  Status Close();

 private:
  struct Schema {
    uint16_t id;
    std::string name, encoding;
    std::vector<uint8_t> data;
  };
  struct Channel {
    uint16_t id, schemaId;
    std::string topic, encoding;
    std::map<std::string, std::string> metadata;
    uint32_t sequence = 0;
    uint64_t count = 0;
    bool inChunk = false;  // its record is in the open chunk already
  };
  struct ChunkIndex {
    uint64_t startTime, endTime, start, length, indexLength, size;
    std::map<uint16_t, uint64_t> indexOffsets;
  };

  McapWriter(std::FILE* file, const McapWriterOptions& options);
  void Emit(const std::vector<uint8_t>& bytes);
  static void ChannelRecord(std::vector<uint8_t>& out, const Channel& channel);
  void CloseChunk();

  std::FILE* file_;
  McapWriterOptions options_;
  std::string path_;
  bool failed_ = false;
  bool closed_ = false;
  uint64_t offset_ = 0;
  uint32_t dataCrc_ = 0;
  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<bool> schemaInChunk_;
  // The open chunk: its records, its time span and its message indexes.
  std::vector<uint8_t> chunk_;
  uint64_t chunkStart_ = 0, chunkEnd_ = 0;
  bool chunkHasMessages_ = false;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunkIndex_;
  std::vector<ChunkIndex> chunks_;
  uint64_t messages_ = 0, firstTime_ = 0, lastTime_ = 0;
};

}  // namespace zemra::record
