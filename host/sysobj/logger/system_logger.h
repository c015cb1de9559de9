// The system logger system object ("OSystemLogger"). Each log message (selector 4, the
// 256-byte {12, sender, priority, text} layout) becomes one line on the logger's console:
// the name of the object that really sent it (the kernel's sender, not the sender field),
// the priority, and the text, with control characters shown as '?' so that no message can
// steer the terminal. Answered {2, 0}, or {2, StatusWrongMessage} for another type.
#pragma once

#include <string>

#include "platform/system_log.h"
#include "runtime/object.h"

namespace zemra::sysobj {

inline constexpr int32_t kLoggerLogSelector = kLoggerSelector;

class SystemLogger : public OObject {
 public:
  // The line for one message, or the status that refuses it.
  OStatus Format(const void* message, OID sender, std::string* line) const;
  // Prints the line for one message; the status that answers it.
  OStatus Log(const void* message, OID sender) const;
};

extern SystemLogger systemLogger;

}  // namespace zemra::sysobj
