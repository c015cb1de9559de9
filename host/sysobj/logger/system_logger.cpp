/*
 * Turns a log message into one console line. Log hands the message to Format and prints what comes
 * back, so a refused message prints nothing and its status becomes the answer.
 */
#include "host/sysobj/logger/system_logger.h"

#include <cstring>
#include <iostream>
#include <sstream>

#include "host/link/host_services.h"
#include "host/sysobj/common/object_name.h"
#include "platform/system_log.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace zemra::sysobj {

OStatus SystemLogger::Format(const void* message, OID sender, std::string* line) const {
  auto log = LoadLayout<OLogMessage>(message);
  if (log.type != kLogMessageType) return StatusWrongMessage;
  // A text that fills its field has no terminator, so strnlen bounds the read.
  std::string text(log.text, strnlen(log.text, sizeof log.text));
  for (char& c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and become '?'
    // too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  while (!text.empty() && text.back() == '?') text.pop_back();  // a trailing line end
  std::ostringstream out;
  out << ObjectNameOf(sender) << " [" << log.priority << "] " << text;
  *line = out.str();
  return StatusOk;
}

OStatus SystemLogger::Log(const void* message, OID sender) const {
  std::string line;
  OStatus status = Format(message, sender, &line);
  if (status == StatusOk) std::cout << line << std::endl;
  return status;
}

}  // namespace zemra::sysobj
