// zemra-soak [HOURS]: the whole platform with the blinker for HOURS of robot time (24 by
// default) in virtual time, one line an hour: the shared memory regions alive, the memory of
// the kernel's process and of every object host, the run's problems. A run whose regions or
// memory grow hour by hour keeps what it should give back. Not a test: it takes minutes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/kernel/kernel.h"
#include "testkit/test_folder.h"
#include "tools/zemra/system_setup.h"

namespace {

// Resident set of a process, KiB; 0 when it cannot be read.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + (pid > 0 ? std::to_string(pid) : "self") + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long hours = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 24;
  if (hours <= 0) {
    std::fprintf(stderr, "usage: zemra-soak [HOURS]\n");
    return 2;
  }
  const testkit::TestFolder folder("soak");
  zemra::tool::SystemChoices choices;
  choices.fsRoot = folder.Path("fs");
  zemra::Result<zemra::tool::SystemSetup> setup = zemra::tool::PrepareSystem(choices);
  if (!setup.ok()) {
    std::fprintf(stderr, "zemra-soak: %s\n", setup.error().Text().c_str());
    return 2;
  }
  std::filesystem::create_directories(choices.fsRoot);
  if (const zemra::Status held = zemra::tool::HoldServedFiles(choices, &setup.value());
      !held.ok()) {
    std::fprintf(stderr, "zemra-soak: %s\n", held.error().Text().c_str());
    return 2;
  }
  zemra::kernel::KernelOptions options;
  options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
  options.virtualTime = true;
  options.console = [](const std::string&) {};
  zemra::kernel::Kernel kernel(options);
  for (const zemra::kernel::ImageSpec& image : setup->images) {
    if (!kernel.Load(image)) return 1;
  }
  if (!kernel.InitializeAll() || !kernel.StartAll()) return 1;
  std::printf("%6s %8s %10s %12s %9s\n", "hour", "regions", "kernel KiB", "objects KiB",
              "problems");
  constexpr uint64_t kHourNs = 3'600'000'000'000;
  for (long hour = 1; hour <= hours; ++hour) {
    kernel.RunFor(kHourNs);
    long objects = 0;
    for (OID oid : kernel.Objects()) objects += ResidentKiB(kernel.Pid(oid));
    std::printf("%6ld %8zu %10ld %12ld %9zu\n", hour, kernel.LiveRegions(), ResidentKiB(0), objects,
                kernel.Problems().size());
    std::fflush(stdout);
  }
  const bool stopped = kernel.StopAll() && kernel.DestroyAll();
  kernel.UnloadAll();
  std::printf("regions left after the run: %zu\n", kernel.LiveRegions());
  return stopped && kernel.Problems().empty() && kernel.LiveRegions() == 0 ? 0 : 1;
}
