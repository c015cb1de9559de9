// Costs of the system services client's paths that run per request or per log line: a
// request identifier taken and given back (Release searches the used ones), the bounded list
// at its ends, filling the blinker's command vector, and formatting one log message.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/bounded_list.h"
#include "platform/command_vector.h"
#include "platform/request_id_table.h"
#include "platform/system_log.h"
#include "testkit/scripted_kernel.h"

namespace {

void ListPushBackPopFront(benchmark::State& state) {
  OList<int32_t, 32> list;
  for (auto _ : state) {
    list.PushBack(7);
    list.PopFront();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(ListPushBackPopFront);

// An identifier taken and given back while `range` others are in use; it sits behind them
// in the used list, so Release searches them all.
void RequestIdAcquireRelease(benchmark::State& state) {
  ORequestIdTable table;
  for (int64_t i = 0; i < state.range(0); ++i) table.Acquire();
  for (auto _ : state) {
    int32_t id = table.Acquire();
    benchmark::DoNotOptimize(table.Release(id));
  }
}
BENCHMARK(RequestIdAcquireRelease)->Arg(0)->Arg(15)->Arg(31);

// Six LED records of eight frames each, written through the bounds-checked helpers.
void FillLedCommandVector(benchmark::State& state) {
  ORegionHandle handle = 0;
  OCommandVectorData* vector = nullptr;
  if (ZEMRA::NewCommandVectorData(6, &handle, &vector) != StatusOk) {
    state.SkipWithError("no command vector");
    return;
  }
  for (auto _ : state) {
    StoreCommandCount(vector, 6);
    for (uint32_t j = 0; j < 6; ++j) {
      OCommandRecord record = *LoadCommandRecord(vector, j);
      record.type = kLEDFramesType;
      record.primitiveId = static_cast<int32_t>(j);
      record.frameCount = 8;
      StoreCommandRecord(vector, j, record);
      for (uint32_t k = 0; k < 8; ++k) StoreLEDFrame(vector, j, k, OLEDFrame{1, 64});
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FillLedCommandVector);

// One log line to a logger that the scripted kernel answers (its call record is cleared so
// that it does not grow).
void LogLineToLogger(benchmark::State& state) {
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  kernel.AddObject("OSystemLogger", 0x50);
  SystemLogForgetObjects();
  int n = 0;
  for (auto _ : state) {
    SystemLog(1, "%s : %s %d", "LampPulser::OpenPrimitives()", "ZEMRA::OpenPrimitive() FAILED",
              ++n);
    state.PauseTiming();
    kernel.ClearRecord();
    state.ResumeTiming();
  }
}
BENCHMARK(LogLineToLogger);

}  // namespace
