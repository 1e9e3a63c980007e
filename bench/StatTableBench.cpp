// The compact copy of a sparse stat table, the server's cost (under the
// manager's lock) of giving back a table's memory once most names left:
// per live slot, for tables of 10,000 to 400,000 live names that once held
// twice as many, a fifth of the names in continuation slots.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/kernel/SharedMemory.h"
#include "wire/StatTable.h"

namespace {

// A table of 2 × `live` names in directories of 1000, then every other
// name freed.
struct SparseTable {
  explicit SparseTable(uint32 live) {
    const uint32 slots = live * 4;
    memory.Create("stat-table-bench", StatTable::RegionSize(slots));
    table.Format(memory.Address(), memory.Size(), 1);
    platform::full_stat record = {};
    record.st_mode = 0100644;
    std::vector<uint32> files;
    uint32 directory = StatTable::kRootSlot;
    for (uint32 i = 0; i < 2 * live; i++) {
      if (i % 1000 == 0) {
        uint32 slot = table.Allocate();
        table.Link(slot, StatTable::kRootSlot,
                   ("d" + std::to_string(i / 1000)).c_str(),
                   StatTable::kDirectory, &record);
        directory = slot;
      }
      uint32 slot = table.Allocate();
      std::string name = "file-" + std::to_string(i);
      if (i % 5 == 0)
        name += "-with-a-name-past-its-slot";
      record.st_ino = i;
      table.Link(slot, directory, name.c_str(), StatTable::kFile, &record);
      files.push_back(slot);
    }
    for (size_t i = 0; i < files.size(); i += 2)
      table.Free(files[i]);
  }

  platform::SharedMemory memory;
  StatTable table;
};

void BM_CompactCopy(benchmark::State& state) {
  SparseTable sparse(static_cast<uint32>(state.range(0)));
  std::vector<uint32> moved;
  for (auto _ : state) {
    state.PauseTiming();
    platform::SharedMemory memory;
    memory.Create("stat-table-copy",
                  StatTable::RegionSize(sparse.table.UsedSlots()));
    StatTable copy;
    copy.Format(memory.Address(), memory.Size(), 3);
    state.ResumeTiming();
    if (sparse.table.CopyCompacted(&copy, &moved) != B_OK)
      state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(moved.data());
    state.PauseTiming();
    // The region goes outside the timing.
    memory.Unset();
    state.ResumeTiming();
  }
  // Live names copied a second.
  state.SetItemsProcessed(state.iterations() *
                          int64_t(sparse.table.OwnedSlots()));
}
BENCHMARK(BM_CompactCopy)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
