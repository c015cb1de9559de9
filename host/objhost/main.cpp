// zemra-objhost --fd N [--held M] [--system NAME] IMAGE: the process that runs one image for
// the kernel. Descriptor N is the socket of its link, a ring channel whose other descriptors
// the kernel hands over that socket first. Descriptor M, when given, is a host descriptor
// held for the object (host services' HeldDescriptor); nothing else of the kernel's stays
// open. It seals itself (sandbox.h), loads the image (whose statics run then, the first of
// them linking the image to this process's call table), runs StartupEntry up to
// FinishStartup, seals itself further unless it runs the system object NAME, then runs one
// message at a time, delivered by the kernel or written into a direct ring by another object
// (direct_road.h), until the kernel says Unload. A crash ends only this process;
// the kernel reports it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/link/frames.h"
#include "host/link/ring_handover.h"
#include "host/link/stamp_clock.h"
#include "host/objhost/direct_call.h"
#include "host/objhost/direct_road.h"
#include "host/objhost/direct_tap.h"
#include "host/objhost/direct_turns.h"
#include "host/objhost/link_table.h"
#include "host/objhost/sandbox.h"
#include "libc_binding/stdio_streams.h"
#include "runtime/kernel_abi.h"

namespace {

using zemra::link::FrameHeader;
using zemra::link::FrameKind;
using zemra::objhost::Phase;
using zemra::objhost::State;

OEntryFunction FindEntry(int32_t selector) {
  const auto& state = State();
  for (int32_t i = 0; i < state.tableCount; ++i) {
    if (state.table[i].selector == -1) break;
    if (state.table[i].selector == selector) return state.table[i].entry;
  }
  return nullptr;
}

// Runs the message placed in `message` (message_buffer.h).
void RunMessage(int32_t selector, zemra::objhost::MessageBuffer& message) {
  OEntryFunction entry = FindEntry(selector);
  if (entry == nullptr) {
    zemra::objhost::Ask<zemra::link::Op::NoEntry>({selector});
    zemra::objhost::SendEntryDone();
    return;
  }
  auto& state = State();
  if (sigsetjmp(state.entryPoint, 0) == 0) {
    state.phase = Phase::InEntry;
    entry(message.data());
    // An entry that returns (a self-delivered control entry) ends the message as well.
    zemra::objhost::EndEntryOutput();
    zemra::objhost::SendEntryDone();
  }
  state.phase = Phase::Idle;
}

int Usage() {
  std::fprintf(stderr, "usage: zemra-objhost --fd N [--held M] [--system NAME] IMAGE\n");
  return 2;
}

struct Arguments {
  int fd = -1;
  int held = -1;
  const char* system = nullptr;
  const char* image = nullptr;
};

bool Parse(int argc, char** argv, Arguments* out) {
  if (argc < 4 || std::strcmp(argv[1], "--fd") != 0) return false;
  out->fd = std::atoi(argv[2]);
  int next = 3;
  if (next + 1 < argc && std::strcmp(argv[next], "--held") == 0) {
    out->held = std::atoi(argv[next + 1]);
    if (out->held <= 2 || out->held == out->fd) return false;
    next += 2;
  }
  if (next + 1 < argc && std::strcmp(argv[next], "--system") == 0) {
    out->system = argv[next + 1];
    next += 2;
  }
  if (next + 1 != argc) return false;
  out->image = argv[next];
  return out->fd > 2;
}

// Closes every descriptor above the standard ones but the two it keeps.
void CloseAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b < 0 ? a : b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low + 1 < high) close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0u, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, &arguments)) return Usage();
  const int fd = arguments.fd;
  const bool system = arguments.system != nullptr;
  const char* imagePath = arguments.image;
  // Nothing else the kernel's process had open is this object's business.
  CloseAllBut(fd, arguments.held);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // ^C reaches the whole process group; the kernel alone decides how the run ends.
  signal(SIGINT, SIG_IGN);
  // An image that never returns never looks for the kernel: it ends with the kernel's process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 0;  // the kernel went before the line above
  // A fault of the image must end this process by its signal (sanitizer runtimes would turn
  // it into an exit status), so that the kernel can say which signal it was.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(fault, SIG_DFL);
  auto& state = State();
  // The kernel hands the rest of the link's end over its socket (host/link/ring_handover.h).
  zemra::Result<zemra::link::RingChannelEnd> end = zemra::link::ReceiveRingChannelEnd(fd);
  if (!end.ok()) return 0;  // the kernel went, or sent nothing of use
  zemra::Result<std::unique_ptr<zemra::link::Channel>> channel =
      zemra::link::OpenRingChannel(end.value(), zemra::link::RingWait::Futex);
  if (!channel.ok()) {
    std::fprintf(stderr, "zemra-objhost: %s\n", channel.error().message.c_str());
    return 121;
  }
  end.value().Close();
  state.channel = std::move(channel).value();
  state.heldFd = arguments.held;
  state.system = system;

  // The C and C++ runtimes that images need are this executable's own, loaded before the seal.
  zemra::objhost::SandboxPlan plan =
      zemra::objhost::PlanFor(imagePath, system, system ? arguments.system : "", arguments.held);
  // Opened before the seal, with the kernel's user: the image may lie in a folder that the
  // user the seal takes on cannot pass through. The loader reads it through the descriptor.
  const int imageFd = open(plan.image.c_str(), O_RDONLY | O_CLOEXEC);
  plan.imageFd = imageFd;
  if (imageFd < 0) {
    std::fprintf(stderr, "cannot load image: %s: %s\n", plan.image.c_str(), std::strerror(errno));
    return 127;
  }
  zemra::link::PrepareStampClock();  // it reads system files, which the seal closes
  if (std::string problem = zemra::objhost::SealForLoading(plan); !problem.empty()) {
    std::fprintf(stderr, "zemra-objhost: %s\n", problem.c_str());
    return 126;
  }
  const std::string imageByFd = "/proc/self/fd/" + std::to_string(imageFd);
  void* image = dlopen(imageByFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(imageFd);
  if (image == nullptr) {
    std::fprintf(stderr, "cannot load image: %s: %s\n", plan.image.c_str(), dlerror());
    return 127;
  }
  auto startup = reinterpret_cast<void (*)(const void*)>(dlsym(image, "StartupEntry"));
  if (startup == nullptr) {
    std::fprintf(stderr, "image has no StartupEntry\n");
    return 127;
  }
  // An image that keeps the host's C library has none: its output is the host's own.
  zemra::objhost::SetImageStreamFlush(reinterpret_cast<decltype(&ZemraFlushPendingStreams)>(
      dlsym(image, "ZemraFlushPendingStreams")));
  uint32_t record[4] = {state.heapUnit, 0, 0, 0};
  if (sigsetjmp(state.startupPoint, 0) == 0) {
    state.phase = Phase::Startup;
    startup(record);
  }
  // Reached through FinishStartup, or when StartupEntry returned without it.
  const auto finished = zemra::objhost::Ask<zemra::link::Op::FinishStartup>();
  zemra::objhost::TakeStartupAnswer(finished.words, finished.fd);
  state.phase = Phase::Idle;
  if (std::string problem = zemra::objhost::SealForMessages(plan); !problem.empty()) {
    std::fprintf(stderr, "zemra-objhost: %s\n", problem.c_str());
    return 126;
  }

  // What the kernel hands over and what comes by direct rings, waited for on one bell.
  zemra::objhost::Inbound& inbound = zemra::objhost::TheInbound();
  std::vector<uint8_t> frame;
  zemra::link::DirectRecord direct;
  zemra::objhost::MessageBuffer message;
  bool unload = false;
  // A record just ran: while the link holds no frame, the next record is taken without a
  // look at the link (Take still weighs what the kernel handed over before).
  bool ranRecord = false;
  while (!unload || !state.early.empty()) {
    if (!unload && !(ranRecord && !state.channel->MayHoldFrame())) {
      int extra = -1;
      const auto take = state.channel->ReceiveOr(&frame, &extra, inbound);
      if (take == zemra::link::Channel::Take::End) return 0;  // the kernel is gone
      if (take == zemra::link::Channel::Take::Frame) {
        FrameHeader header;
        const uint8_t* payload = nullptr;
        if (!zemra::link::ParseFrame(frame, &header, &payload)) return 122;
        if (header.kind == static_cast<uint32_t>(FrameKind::Unload)) {
          if (extra >= 0) close(extra);
          unload = true;  // what the kernel handed over before it still runs
        } else if (!zemra::objhost::Handed(std::move(frame), extra)) {
          return 122;
        }
        frame.clear();
        continue;
      }
    }
    OID sender = kNoOID;
    const auto next = inbound.Take(&frame, &direct, &sender, &message);
    ranRecord = next == zemra::objhost::Inbound::Next::Record;
    if (next == zemra::objhost::Inbound::Next::None) {
      if (unload) break;
      continue;
    }
    if (next == zemra::objhost::Inbound::Next::Record) {
      zemra::objhost::TakeDeliver({direct.selector, sender,
                                   direct.call ? zemra::link::kDeliverWantsReply : 0u, 0, 0,
                                   direct.pairSeq});
      if (direct.call) zemra::objhost::BeginDirectCall(sender, direct);
      state.direct = true;
      RunMessage(direct.selector, message);
      state.direct = false;
      zemra::objhost::EndDirectCall();  // no reply: the caller fails as on the kernel's road
      inbound.RecordEnded(direct, sender);
      if (state.unloadAsked) unload = true;  // it came while the tap was full
      continue;
    }
    FrameHeader header;
    const uint8_t* payload = nullptr;
    if (!zemra::link::ParseFrame(frame, &header, &payload)) return 122;
    if (header.kind == static_cast<uint32_t>(FrameKind::Turn)) {
      const auto turn = zemra::link::LoadWords<zemra::link::TurnWords>(header.args);
      switch (zemra::objhost::TakeTurn(turn, &direct)) {
        case zemra::objhost::TurnTaken::Run:
          if (uint8_t* placed = message.Place(direct.size); direct.size != 0) {
            std::memcpy(placed, direct.bytes.data(), direct.size);
          }
          RunMessage(direct.selector, message);
          zemra::objhost::EndDirectCall();
          break;
        case zemra::objhost::TurnTaken::Missing:
          zemra::objhost::SendEntryDone();
          break;
        case zemra::objhost::TurnTaken::Skipped:
          break;
      }
      continue;
    }
    if (header.kind != static_cast<uint32_t>(FrameKind::Deliver)) continue;  // a number skipped
    const auto deliver = zemra::link::LoadWords<zemra::link::DeliverWords>(header.args);
    zemra::objhost::DeliverBegins();
    zemra::objhost::TakeDeliver(deliver);
    uint8_t* placed = message.Place(header.payloadSize);
    if (header.payloadSize != 0) std::memcpy(placed, payload, header.payloadSize);
    RunMessage(deliver.selector, message);
  }
  inbound.CountEnded();
  std::fflush(nullptr);
  zemra::objhost::SetImageStreamFlush(nullptr);
  dlclose(image);  // the image's static destructors, ending with EndImage
  std::fflush(nullptr);
  zemra::objhost::FlushHeldBack();
  return 0;
}
