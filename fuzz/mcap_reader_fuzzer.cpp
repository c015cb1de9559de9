// Fuzzes the MCAP reader with the input as a file, and the replay records' decoders with each
// message it finds: whatever the bytes, they are refused or read, never read out of bounds.
#include <cstdint>
#include <vector>

#include "host/record/mcap_reader.h"
#include "host/record/replay_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zemra::record;
  zemra::Result<McapReader> reader = McapReader::FromBytes(std::vector<uint8_t>(data, data + size));
  if (!reader.ok()) return 0;
  (void)reader->VerifyDataSection();
  zemra::Result<std::vector<McapMessage>> messages = reader->ReadMessages();
  if (!messages.ok()) return 0;
  for (const McapMessage& m : messages.value()) {
    (void)DecodeReplayMessage(m.data);
    (void)DecodeReplayReply(m.data);
    (void)DecodeReplayOperation(m.data);
  }
  return 0;
}
