// zemra: the command-line program. `zemra run` boots the kernel, loads the images and runs
// them through their lifecycle. Exit status: 0, 1 when a problem was reported, 2 for a bad
// command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/kernel/kernel.h"
#include "tools/zemra/run_options.h"

namespace {

zemra::kernel::Kernel* running = nullptr;
volatile sig_atomic_t interrupts = 0;

// The first ^C shuts the run down in order; a second one, for a run stuck in shutdown, ends
// zemra at once (each object host ends when it finds the kernel gone).
void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts > 1) _exit(130);
  if (running != nullptr) running->RequestStop();
}

const char kUsage[] =
    "usage: zemra <command> [arguments]\n\n"
    "commands:\n"
    "  run [IMAGE ...] [options]   run object images on the host platform (zemra run --help)\n";

int Run(const std::vector<std::string>& args) {
  zemra::tool::RunConfig config;
  std::string error = zemra::tool::ParseRunArguments(args, &config);
  if (!error.empty()) {
    std::fprintf(stderr, "zemra run: %s\n%s", error.c_str(), zemra::tool::RunUsage().c_str());
    return 2;
  }
  if (config.help) {
    std::fputs(zemra::tool::RunUsage().c_str(), stdout);
    return 0;
  }
  zemra::kernel::KernelOptions options;
  options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
  options.virtualTime = config.virtualTime;
  options.traceFile = config.traceFile;
  options.logDir = config.logDir;
  zemra::kernel::Kernel kernel(options);
  running = &kernel;
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  bool loaded = true;
  for (const std::string& image : config.images) loaded = kernel.Load({image, "", false}) && loaded;
  if (!loaded) {  // the reason is reported; nothing runs half-loaded
    kernel.UnloadAll();
    return 1;
  }
  int status = kernel.Run({config.durationNs});
  running = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "run") return Run({args.begin() + 1, args.end()});
  std::fprintf(stderr, "zemra: unknown command '%s'\n%s", args[0].c_str(), kUsage);
  return 2;
}
