// The core field of /proc/PID/stat, sampled for two processes.
#include "bench/shared_core.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace zemra::bench {

int LastCore(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  char text[1024];
  const size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[size] = 0;
  // The name may hold spaces: fields count from the last ')', which ends it; the core is the
  // 39th field, the 37th after the name.
  const char* field = std::strrchr(text, ')');
  for (int i = 0; field != nullptr && i < 37; ++i) field = std::strchr(field + 1, ' ');
  int core = -1;
  if (field == nullptr || std::sscanf(field + 1, "%d", &core) != 1) return -1;
  return core;
}

SharedCoreSampler::SharedCoreSampler(pid_t first, pid_t second, int everyUs)
    : thread_([this, first, second, everyUs] {
        while (!stop_.load(std::memory_order_relaxed)) {
          const int a = LastCore(first);
          const int b = LastCore(second);
          if (a >= 0 && b >= 0) {
            ++looks_;
            if (a == b) ++shared_;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(everyUs));
        }
      }) {}

SharedCoreSampler::~SharedCoreSampler() {
  Stop();
}

double SharedCoreSampler::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return looks_ == 0 ? -1 : static_cast<double>(shared_) / static_cast<double>(looks_);
}

}  // namespace zemra::bench
