/*
 * Picks the table the image registers and searches or counts its rows, stopping at the end row or
 * at the row limit.
 */
#include "runtime/entry_table.h"

OEntryPoint entryTable[kEntryTableRows];

OEntryPoint* ImageEntryTable(int32_t* rows) {
  // The weak function's address is null when no image code defines it.
  if (ZemraImageEntryTable != nullptr) return ZemraImageEntryTable(rows);
  *rows = kEntryTableRows;
  return entryTable;
}

OEntryFunction FindEntryFunction(int32_t selector) {
  int32_t rows = 0;
  const OEntryPoint* table = ImageEntryTable(&rows);
  for (int32_t i = 0; i < rows; ++i) {
    // Tested before the match, so a search for -1 yields null, not the end row's entry.
    if (table[i].selector == -1) return nullptr;
    if (table[i].selector == selector) return table[i].entry;
  }
  return nullptr;
}

int32_t CountEntries(const OEntryPoint* table, int32_t rows) {
  int32_t count = 0;
  while (count < rows && table[count].selector != -1) ++count;
  return count;
}
