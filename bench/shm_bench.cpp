// Costs of the shared memory layer's hot paths: a region from the pool and back, the heap
// fallback past 20 live regions, reuse of a handed-back unit, and a mapping table hit.
#include <benchmark/benchmark.h>

#include <vector>

#include "shm/rc_region.h"
#include "shm/region_mapping_table.h"
#include "shm/shm_unit_allocator.h"
#include "testkit/scripted_kernel.h"

namespace {

alignas(8) uint8_t data[64];

void PoolRegionCreateAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    RCRegion* region = new RCRegion(0x100, 0, data, sizeof data);
    benchmark::DoNotOptimize(region);
    region->DropRef();
  }
}
BENCHMARK(PoolRegionCreateAndRelease);

// The same with a unit of the image's allocator behind the region, as RCRegion(size) gives.
void PoolUnitRegionCreateAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    RCRegion* region = new RCRegion(100u);
    benchmark::DoNotOptimize(region->Base());
    region->DropRef();
  }
}
BENCHMARK(PoolUnitRegionCreateAndRelease);

void HeapRegionCreateAndRelease(benchmark::State& state) {
  std::vector<RCRegion*> pool;
  while (rcRegionAllocator.FreeCount() > 0) pool.push_back(new RCRegion(0x100, 0, data, 8));
  for (auto _ : state) {
    RCRegion* region = new RCRegion(0x100, 0, data, sizeof data);
    benchmark::DoNotOptimize(region);
    region->DropRef();
  }
  for (RCRegion* region : pool) region->DropRef();
}
BENCHMARK(HeapRegionCreateAndRelease);

void UnitAllocateAndFreeOfOneLength(benchmark::State& state) {
  testkit::ScriptedKernel::Get().Reset();
  ShmUnitAllocator allocator;
  allocator.Free(allocator.Allocate(100));
  for (auto _ : state) {
    ShmUnitHeader* unit = allocator.Allocate(100);
    benchmark::DoNotOptimize(unit);
    allocator.Free(unit);
  }
}
BENCHMARK(UnitAllocateAndFreeOfOneLength);

// A lookup of a region already attached, in a table of range(0) attached regions.
void MappingHit(benchmark::State& state) {
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  SHManager manager;
  std::vector<ORegionHandle> handles;
  void* base = nullptr;
  for (int64_t i = 0; i < state.range(0); ++i) {
    handles.push_back(kernel.CreatePeerRegion(4096).handle);
    manager.GetBaseAddress(handles.back(), &base);
  }
  const ORegionHandle wanted = handles[handles.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.GetBaseAddress(wanted, &base));
    benchmark::DoNotOptimize(base);
  }
  manager.ClearMemoryID();
}
BENCHMARK(MappingHit)->Arg(1)->Arg(16);

}  // namespace
