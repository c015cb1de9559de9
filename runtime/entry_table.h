// The image's entry table: the numbered entries through which the kernel reaches the object.
// The application unit fills entryTable while the image's statics are built; StartupEntry
// then registers it. A row with selector -1 ends the table.
#pragma once

#include <cstdint>

// Runs for a message delivered to its selector. REQUIRES: message is the delivered message,
// valid until the entry ends. Ends with ExitEntry; returns only where an entry says so.
using OEntryFunction = void (*)(const void* message);

struct OEntryPoint {
  int32_t selector;
  OEntryFunction entry;
};

inline constexpr int32_t kEntryTableRows = 9;

extern OEntryPoint entryTable[kEntryTableRows];

extern "C" {
// An image whose object needs more entries than entryTable holds (a system object of the
// platform) defines this to hand over a table of its own, with its number of rows. The
// application images leave it undefined and use entryTable.
OEntryPoint* ZemraImageEntryTable(int32_t* rows) __attribute__((weak));
}

// The table this image registers: the image's own when it has one, else entryTable.
OEntryPoint* ImageEntryTable(int32_t* rows);

// The entry of the first row with this selector; null once the row with selector -1 is
// reached (that row itself never matches).
OEntryFunction FindEntryFunction(int32_t selector);

// Rows in front of the first row with selector -1.
int32_t CountEntries(const OEntryPoint* table, int32_t rows);

// Word 0 of the start-up record: the C runtime asks the kernel for heap in at least this many
// bytes at a time.
extern uint32_t heapGrowthUnit;

extern "C" {
// Where the loader enters the image. Registers the table and hands control back for good.
void StartupEntry(const void* startupRecord);
}
