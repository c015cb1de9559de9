// trace_bench: what the trace costs the kernel's loop a message, beside the floor of writing
// the same file's bytes in the same run (figures.h), so that the ratio is what naming each
// message and making its events adds to the file's own cost. The messages are a notify and
// ready exchange with a command now and then, tapped as the kernel hands them to its sinks.
// Arguments are ignored, so that `make bench` may pass the Google Benchmark flags it gives
// every benchmark; ZEMRA_BENCH_QUICK=1 measures once, with fewer messages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "host/kernel/trace_sink.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool quick = [] {
  const char* value = std::getenv("ZEMRA_BENCH_QUICK");
  return value != nullptr && *value == '1';
}();

double NsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The sink's whole work for `count` messages, closing the file included.
double TraceNs(const std::string& path, uint32_t count) {
  std::vector<uint8_t> notify(40), ready(24), command(8);
  WriteWord(notify.data(), 0, 262);
  WriteWord(ready.data(), 0, 261);
  WriteWord(command.data(), 0, 1000);
  const auto start = Clock::now();
  auto opened = zemra::kernel::TraceSink::Open(path);
  if (!opened.ok()) return 0;
  zemra::kernel::TraceSink& sink = *opened.value();
  sink.NameObject(256, "subject");
  sink.NameObject(257, "observer");
  for (uint32_t i = 0; i < count; ++i) {
    const bool toObserver = i % 2 == 0;
    const std::vector<uint8_t>& bytes = i % 16 == 15 ? command : toObserver ? notify : ready;
    const uint64_t at = 1'000'000'000ull + i * 4'417ull;
    sink.OnMessage({toObserver ? 256u : 257u, toObserver ? 257u : 256u,
                    toObserver ? "subject" : "observer", toObserver ? "observer" : "subject",
                    toObserver ? 12 : 13, bytes, i, at, at + 1'200, at + 2'950});
  }
  if (!sink.Close().ok()) return -1;
  return NsSince(start);
}

// The same bytes to a file of their own, in the writer's block size.
double BytesNs(const std::string& path, const std::string& text) {
  constexpr size_t kBlock = 64 * 1024;
  const auto start = Clock::now();
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return 0;
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::vector<char> block(kBlock);
  for (size_t at = 0; at < text.size(); at += kBlock) {
    const size_t size = std::min(kBlock, text.size() - at);
    text.copy(block.data(), size, at);
    std::fwrite(block.data(), 1, size, file);
  }
  std::fclose(file);
  return NsSince(start);
}

}  // namespace

int main() {
  const testkit::TestFolder folder("trace-bench");
  const uint32_t count = quick ? 20'000 : 200'000;
  const int repetitions = quick ? 1 : 5;
  const std::string trace = folder.Path("trace.json");
  const double sink =
      zemra::bench::Median([&] { return TraceNs(trace, count) / count; }, repetitions);
  const std::string text = testkit::ReadWholeFile(trace);
  const double bytes = zemra::bench::Median(
      [&] { return BytesNs(folder.Path("bytes.json"), text) / count; }, repetitions);
  std::printf("%-46s %18s %-28s %18s %9s\n", "figure", "value", "floor", "", "ratio");
  zemra::bench::PrintFigure("trace sink, one message", sink, "ns", "its bytes written", bytes);
  zemra::bench::PrintFigure("trace file, bytes a message", static_cast<double>(text.size()) / count,
                            "", "", 0);
  return 0;
}
