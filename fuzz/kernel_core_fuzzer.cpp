// Fuzzes the kernel core's frame decoder: Core::OnFrame on a core of three objects, each added
// through an in-memory channel as the process layer adds an object host. Objects 0 and 1 have
// finished start-up (1 with host services), object 2 is still loading with every right. After
// each step the core delivers what it can and the objects' ends are drained, as their hosts
// would read them; under virtual time the clock only moves when a step says so.
//
// Input: steps, each  control byte | length (two bytes, little-endian) | that many bytes.
// control % 8: 0 to 2 a frame from that object (bit 7: the frame's payloadSize is made to fit
// its length); 3 the object's process ends; 4 its channel is lost; 5 it is told to unload;
// 6 the clock moves to the next timer; 7 the kernel posts the bytes to the object.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/kernel/core.h"
#include "host/link/memory_channel.h"

namespace {

using namespace zemra;

struct Ends {
  std::unique_ptr<link::Channel> kernel;
  std::unique_ptr<link::Channel> host;
  OID oid = 0;
};

// Reads everything that waits on the objects' ends, closing any descriptor that came along.
void Drain(std::array<Ends, 3>& ends) {
  for (Ends& end : ends) {
    while (link::Readable(*end.host)) {
      std::vector<uint8_t> frame;
      int fd = -1;
      if (!end.host->Receive(&frame, &fd)) break;
      if (fd >= 0) ::close(fd);
    }
  }
}

void Settle(kernel::Core& core, std::array<Ends, 3>& ends) {
  core.FireDueTimers();
  core.Dispatch();
  Drain(ends);
}

std::vector<uint8_t> Frame(link::FrameKind kind, link::Op op) {
  link::FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, 0, {}};
  return link::MakeFrame(header, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel::CoreOptions options;
  options.virtualTime = true;
  options.report = [](const std::string&) {};
  options.consoleInput = "typed";
  kernel::Core core(std::move(options));
  std::array<Ends, 3> ends;
  const link::Rights rights[3] = {
      link::kRightNone, link::kRightHostServices,
      link::kRightHostServices | link::kRightGrantedBuffers | link::kRightLifecycle};
  for (size_t i = 0; i < ends.size(); ++i) {
    auto [kernelEnd, hostEnd] = link::MakeMemoryChannelPair();
    ends[i].oid = core.Add("o" + std::to_string(i), i != 0, rights[i],
                           kernel::MakeChannelLink(kernelEnd.get()));
    ends[i].kernel = std::move(kernelEnd);
    ends[i].host = std::move(hostEnd);
    if (i < 2) {
      core.OnFrame(ends[i].oid, Frame(link::FrameKind::Request, link::Op::FinishStartup));
    }
  }
  Settle(core, ends);

  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    const OID oid = ends[(control >> 3) % 3].oid;
    switch (control % 8) {
      case 0:
      case 1:
      case 2: {
        const OID from = ends[control % 8].oid;
        if ((control & 0x80) != 0 && bytes.size() >= sizeof(link::FrameHeader)) {
          const uint32_t payload = static_cast<uint32_t>(bytes.size() - sizeof(link::FrameHeader));
          std::memcpy(bytes.data() + offsetof(link::FrameHeader, payloadSize), &payload, 4);
        }
        core.OnFrame(from, bytes);
        break;
      }
      case 3:
        core.ObjectEnded(oid, {kernel::ProcessEnd::Kind::Signalled, 9});
        break;
      case 4:
        core.LinkLost(oid);
        break;
      case 5:
        core.Unload(oid);
        break;
      case 6:
        if (auto next = core.NextWake()) core.AdvanceTo(*next);
        break;
      default:
        core.Post(oid, static_cast<int32_t>(bytes.empty() ? 0 : bytes[0]), bytes);
        break;
    }
    Settle(core, ends);
  }
  return 0;
}
