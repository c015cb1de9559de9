/*
 * Starts the image under the scripted kernel and builds the message and reply bytes that tests
 * send or compare.
 */
#include "testkit/image_messages.h"

#include <cstring>

#include "runtime/status_reply.h"
#include "testkit/scripted_kernel.h"

namespace testkit {

void StartImage() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  static const uint32_t startupRecord[1] = {4096};
  if (kernel.RegisteredTable() == nullptr) kernel.RunStartup(startupRecord);
  kernel.Reset();
}

std::vector<uint8_t> LifecycleMessage() {
  // Word 1 the code, word 2 the parameter size (OLifecycleEvent::FromMessage).
  return std::vector<uint8_t>(12, 0);
}

std::vector<uint8_t> StatusReply(OStatus status) {
  OStatusReply reply;
  reply.status = status;
  // The vector starts zeroed, so bytes between the copied fields compare equal.
  std::vector<uint8_t> bytes(sizeof reply);
  std::memcpy(bytes.data(), &reply.type, sizeof reply.type);
  std::memcpy(bytes.data() + offsetof(OStatusReply, status), &reply.status, sizeof reply.status);
  return bytes;
}

}  // namespace testkit
