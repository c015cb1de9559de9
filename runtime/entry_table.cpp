#include "runtime/entry_table.h"

OEntryPoint entryTable[kEntryTableRows];

OEntryFunction FindEntryFunction(int32_t selector) {
  for (const OEntryPoint& row : entryTable) {
    if (row.selector == -1) return nullptr;
    if (row.selector == selector) return row.entry;
  }
  return nullptr;
}

int32_t CountEntries(const OEntryPoint* table, int32_t rows) {
  int32_t count = 0;
  while (count < rows && table[count].selector != -1) ++count;
  return count;
}
