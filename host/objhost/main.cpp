// zemra-objhost --fd N [--system NAME] IMAGE: the process that runs one image for the kernel.
// It seals itself (sandbox.h), loads the image (whose statics run then, the first of them
// linking the image to this process's call table), runs StartupEntry up to FinishStartup,
// seals itself further unless it runs the system object NAME, then runs one delivered
// message at a time until the kernel says Unload. A crash ends only this process; the
// kernel reports it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/link/frames.h"
#include "host/objhost/link_table.h"
#include "host/objhost/sandbox.h"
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

void RunMessage(int32_t selector, const uint8_t* message, uint32_t size) {
  // 8-byte aligned, zero-filled buffer; the message starts on a word boundary.
  std::vector<uint64_t> buffer((size + kDeliveryTail + 7) / 8, 0);
  if (size != 0) std::memcpy(buffer.data(), message, size);
  OEntryFunction entry = FindEntry(selector);
  if (entry == nullptr) {
    zemra::objhost::Ask<zemra::link::Op::NoEntry>({selector});
    zemra::objhost::SendEntryDone();
    return;
  }
  auto& state = State();
  if (sigsetjmp(state.entryPoint, 0) == 0) {
    state.phase = Phase::InEntry;
    entry(buffer.data());
    // An entry that returns (a self-delivered control entry) ends the message as well.
    std::fflush(nullptr);
    zemra::objhost::SendEntryDone();
  }
  state.phase = Phase::Idle;
}

int Usage() {
  std::fprintf(stderr, "usage: zemra-objhost --fd N [--system NAME] IMAGE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--fd") != 0) return Usage();
  int fd = std::atoi(argv[2]);
  if (fd <= 2) return Usage();
  const bool system = argc == 6 && std::strcmp(argv[3], "--system") == 0;
  if (argc != 4 && !system) return Usage();
  const char* imagePath = argv[argc - 1];
  // Nothing the kernel's process had open is this object's business.
  close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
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
  state.channel = zemra::link::MakeSocketChannel(fd);
  state.system = system;

  // The C and C++ runtimes that images need are this executable's own, loaded before the seal.
  const zemra::objhost::SandboxPlan plan =
      zemra::objhost::PlanFor(imagePath, system, system ? argv[4] : "");
  // Opened before the seal, with the kernel's user: the image may lie in a folder that the
  // user the seal takes on cannot pass through. The loader reads it through the descriptor.
  const int imageFd = open(plan.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (imageFd < 0) {
    std::fprintf(stderr, "cannot load image: %s: %s\n", plan.image.c_str(), std::strerror(errno));
    return 127;
  }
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

  std::vector<uint8_t> frame;
  for (;;) {
    if (!state.early.empty()) {
      frame = std::move(state.early.front());
      state.early.pop_front();
    } else {
      int extra = -1;
      if (!state.channel->Receive(&frame, &extra)) return 0;  // the kernel is gone
      if (extra >= 0) close(extra);
    }
    FrameHeader header;
    const uint8_t* payload = nullptr;
    if (!zemra::link::ParseFrame(frame, &header, &payload)) return 122;
    if (header.kind == static_cast<uint32_t>(FrameKind::Unload)) break;
    if (header.kind != static_cast<uint32_t>(FrameKind::Deliver)) return 122;
    const auto deliver = zemra::link::LoadWords<zemra::link::DeliverWords>(header.args);
    zemra::objhost::TakeDeliver(deliver);
    RunMessage(deliver.selector, payload, header.payloadSize);
  }
  std::fflush(nullptr);
  dlclose(image);  // the image's static destructors, ending with EndImage
  std::fflush(nullptr);
  zemra::objhost::FlushHeldBack();
  return 0;
}
