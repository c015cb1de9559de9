// StartupEntry. The loader has already built the image's statics (in the order of
// init_order.h, which fills entryTable) when it loaded the image, before it enters here.
#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

uint32_t heapGrowthUnit = 0;

extern "C" void StartupEntry(const void* startupRecord) {
  if (startupRecord != nullptr) heapGrowthUnit = ReadWord(startupRecord, 0);
  int32_t rows = 0;
  OEntryPoint* table = ImageEntryTable(&rows);
  int32_t count = CountEntries(table, rows);
  if (RegisterEntryTable(count, table) == 0) AnnounceEntryTable(count);
  FinishStartup();
}
