// The client of the system logger ("OSystemLogger"). A log call formats like printf, packs the
// text with the caller's OID and a priority into one 256-byte OLogMessage and Calls the logger
// with it. When the logger cannot be found, or the caller is the logger itself, the line is
// printed on the standard output instead. One message buffer serves the whole image, so a log
// call must not be made while another is in progress.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/status.h"
#include "runtime/types.h"

inline constexpr uint32_t kLogTextBytes = 244;  // 243 characters and the terminator

// Bytes 0-3 type (12), 4-7 sender OID, 8-11 priority, 12-255 NUL-terminated text.
struct OLogMessage {
  int32_t type;
  OID sender;
  int32_t priority;
  char text[kLogTextBytes];
};
static_assert(sizeof(OLogMessage) == 256);
static_assert(offsetof(OLogMessage, type) == 0);
static_assert(offsetof(OLogMessage, sender) == 4);
static_assert(offsetof(OLogMessage, priority) == 8);
static_assert(offsetof(OLogMessage, text) == 12);

inline constexpr int32_t kLogMessageType = 12;
inline constexpr int32_t kLoggerSelector = 4;
// Local printing only: -2 prints the text as it is, -1 adds a line end; any other priority
// prints "[oid:%08x,prio:%ld] text" and a line end.
inline constexpr int32_t kPrintAsIs = -2;
inline constexpr int32_t kPrintLine = -1;

// StatusOk when the logger took the message or the caller is the logger (printed locally);
// StatusFailed when the logger was not found (printed locally) or the Call failed.
OStatus SystemLog(int32_t priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// SystemLog with priority -2.
OStatus SystemPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
OStatus SystemLogV(int32_t priority, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// Forgets the own and the logger's OID, as at image start. For tests that change which
// objects exist.
void SystemLogForgetObjects();
