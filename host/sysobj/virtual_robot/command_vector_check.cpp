/*
 * Turns the bytes of a command vector into a Playlist for LedPlayer, or into an error that names
 * the first fault found. CheckCommandVector goes from the outside in: header fields, place of the
 * record table, then record by record the type, primitive, frame count, data area and frames.
 * Later steps index the block with numbers that earlier ones have bounded, so the order matters.
 * Header, records and frames are copied into locals and judged there, because the sender can still
 * write to the block.
 */
#include "host/sysobj/virtual_robot/command_vector_check.h"

#include <cstring>

#include "platform/command_vector_data.h"

namespace zemra::sysobj {

namespace {

Error Refuse(std::string problem) {
  return Error(std::move(problem));
}

// True when [offset, offset + length) lies inside [0, size).
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  // Comparing offset first keeps size - offset from wrapping, and no sum is formed that could
  // overflow. With size 4096, offset 4000 leaves room for a length of 96 but not 97.
  return offset <= size && length <= size - offset;
}

}  // namespace

std::optional<uint32_t> CommandCountOf(const uint8_t* block, uint32_t size) {
  if (size < kCommandVectorHeaderSize) return std::nullopt;
  OCommandVectorData header;
  std::memcpy(&header, block, sizeof header);
  // The count is handed back as the sender wrote it, not held against the maximum or the cap, so
  // it is no bound for reading records.
  return header.commandCount;
}

Result<Playlist> CheckCommandVector(const uint8_t* block, uint32_t size,
                                    const config::RobotDescription& robot) {
  if (size < kCommandVectorHeaderSize) return Refuse("block smaller than its header");
  OCommandVectorData header;
  std::memcpy(&header, block, sizeof header);
  if (header.typeCode != kCommandVectorTypeCode) {
    return Refuse("type code " + std::to_string(header.typeCode));
  }
  if (header.recordSize != kCommandRecordSize) {
    return Refuse("record size " + std::to_string(header.recordSize));
  }
  if (header.commandCount > header.maxCommandCount) {
    return Refuse("command count " + std::to_string(header.commandCount) + " above " +
                  std::to_string(header.maxCommandCount));
  }
  if (header.commandCount > kMaxCommandRecords) {
    return Refuse(std::to_string(header.commandCount) + " records, more than the " +
                  std::to_string(kMaxCommandRecords) + " this robot takes");
  }
  // A count of 0 needs no room and can pass here; it is refused after the loop.
  if (header.recordsOffset < kCommandVectorHeaderSize ||
      !Inside(header.recordsOffset, uint64_t{kCommandRecordSize} * header.commandCount, size)) {
    return Refuse("records outside the block");
  }

  Playlist playlist;
  for (uint32_t i = 0; i < header.commandCount; ++i) {
    OCommandRecord record;
    std::memcpy(&record, block + header.recordsOffset + kCommandRecordSize * i, sizeof record);
    std::string where = "record " + std::to_string(i) + ": ";
    if (record.type != kLEDFramesType) return Refuse(where + "type " + std::to_string(record.type));
    const config::Primitive* primitive = robot.FindById(record.primitiveId);
    if (primitive != nullptr && primitive->kind != config::PrimitiveKind::Led) {
      return Refuse(where + "primitive " + std::to_string(record.primitiveId) + " is not an LED");
    }
    // The record's own maximum is the sender's word: the layout's is the bound.
    if (record.frameCount > record.maxFrameCount || record.frameCount > kCommandMaxFrames ||
        record.frameCount == 0) {
      // A record without frames is refused because LedPlayer takes the last frame of each track,
      // which must exist.
      return Refuse(where + "frame count " + std::to_string(record.frameCount));
    }
    if (!Inside(record.dataOffset, record.dataSize, size) ||
        record.dataOffset < kCommandVectorHeaderSize) {
      return Refuse(where + "data area outside the block");
    }
    if (uint64_t{record.frameCount} * kLEDFrameSize > record.dataSize) {
      return Refuse(where + "frames beyond the data area");
    }
    // Without a primitive the track is filled only to count its ticks and is then dropped, so the
    // -1 never reaches LedPlayer.
    LedTrack track{primitive != nullptr ? primitive->ledIndex : -1,
                   primitive != nullptr ? primitive->locator : std::string(),
                   {}};
    uint64_t ticks = 0;
    for (uint32_t k = 0; k < record.frameCount; ++k) {
      OLEDFrame frame{};
      std::memcpy(&frame, block + record.dataOffset + kLEDFrameSize * k, 6);
      // LedPlayer picks the frame whose end lies beyond the elapsed ticks, so a frame of period 0
      // could never be shown.
      if (frame.period == 0) return Refuse(where + "frame " + std::to_string(k) + " of no length");
      track.frames.push_back({frame.value, frame.period});
      ticks += frame.period;
    }
    if (ticks > playlist.durationTicks) playlist.durationTicks = ticks;
    if (primitive == nullptr) {
      playlist.skipped.push_back({i, record.primitiveId});
    } else {
      playlist.tracks.push_back(std::move(track));
    }
  }
  if (header.commandCount == 0) return Refuse("no commands");
  return playlist;
}

}  // namespace zemra::sysobj
