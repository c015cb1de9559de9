// The MCAP container as zemra writes and reads it (format version 0). A file is
//
//   magic header  data-section  summary-section  summary-offset-section  footer  magic
//
// where magic is the 8 bytes 89 'M' 'C' 'A' 'P' '0' '\r' '\n' and every record is
//   opcode:u8  length:u64  content[length]
// with little-endian integers, strings and byte arrays as u32 length + bytes, and maps as
// u32 byte length + entries. The records used here (content fields in order):
//   Header        0x01  profile:str library:str
//   Footer        0x02  summary_start:u64 summary_offset_start:u64 summary_crc:u32
//   Schema        0x03  id:u16 name:str encoding:str data:bytes
//   Channel       0x04  id:u16 schema_id:u16 topic:str message_encoding:str metadata:map<str,str>
//   Message       0x05  channel_id:u16 sequence:u32 log_time:u64 publish_time:u64 data[rest]
//   Chunk         0x06  start_time:u64 end_time:u64 uncompressed_size:u64 uncompressed_crc:u32
//                       compression:str records:u64 length + bytes
//   MessageIndex  0x07  channel_id:u16 entries:array<log_time:u64 offset:u64>
//                       (offset into the chunk's records)
//   ChunkIndex    0x08  start_time:u64 end_time:u64 chunk_start:u64 chunk_length:u64
//                       message_index_offsets:map<u16,u64> message_index_length:u64
//                       compression:str compressed_size:u64 uncompressed_size:u64
//   Statistics    0x0B  message_count:u64 schema_count:u16 channel_count:u32
//                       attachment_count:u32 metadata_count:u32 chunk_count:u32
//                       start_time:u64 end_time:u64 channel_message_counts:map<u16,u64>
//   SummaryOffset 0x0E  group_opcode:u8 group_start:u64 group_length:u64
//   DataEnd       0x0F  data_section_crc:u32
// The data section holds Chunks (each with the Schemas and Channels first used in it, then
// Messages), every Chunk followed by its MessageIndex records, and ends with DataEnd, whose CRC
// covers every byte of the file before it. The summary repeats Schemas and Channels and holds
// the Statistics and one ChunkIndex per chunk; the footer's CRC covers the summary, the
// summary offsets and the footer up to the CRC itself. CRCs are CRC-32 (zlib's crc32).
// Chunks are not compressed (compression "").
#pragma once

#include <cstdint>

namespace zemra::record {

inline constexpr uint8_t kMcapMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// opcode + length in front of every record's content.
inline constexpr uint64_t kRecordPrefixSize = 9;
// The footer's content: two u64 offsets and the u32 CRC.
inline constexpr uint64_t kFooterContentSize = 20;

enum class McapOp : uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Statistics = 0x0B,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

}  // namespace zemra::record
