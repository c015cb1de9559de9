/*
 * Formats each log line into one static message and either Calls the logger with it or prints it.
 * SystemLog and SystemPrint only wrap their variable arguments; SystemLogV does the work. The own
 * and the logger's OID are kept in the same static state, and one that is still kNoOID is asked
 * for again on the next call.
 */
#include "platform/system_log.h"

#include <cstdio>
#include <cstring>

#include "runtime/kernel.h"
#include "runtime/status_reply.h"

namespace {

// Constant-initialised and never destroyed, so that logging works from any static's
// constructor or destructor.
struct LogState {
  OID ownOid = kNoOID;
  OID loggerOid = kNoOID;
  // The 2 is a mere starting value; SystemLogV sets the priority before each use.
  OLogMessage message{kLogMessageType, kNoOID, 2, {}};
};
constinit LogState state;

void PrintLocally(const OLogMessage& message) {
  if (message.priority == kPrintAsIs) {
    std::printf("%s", message.text);
  } else if (message.priority == kPrintLine) {
    std::puts(message.text);
  } else {
    std::printf("[oid:%08x,prio:%ld] %s\n", message.sender, static_cast<long>(message.priority),
                message.text);
  }
  // Text printed as it is may lack a line end and could otherwise stay in the buffer.
  std::fflush(stdout);
}

}  // namespace

OStatus SystemLogV(int32_t priority, const char* format, va_list arguments) {
  OLogMessage& message = state.message;
  if (state.ownOid == kNoOID) {
    GetOwnOID(&state.ownOid);
    message.sender = state.ownOid;
  }
  // Cleared first, so that no earlier text travels behind the terminator.
  std::memset(message.text, 0, sizeof message.text);
  // Writes at most 244 bytes, so 300 characters are cut to 243. A null format leaves the text
  // empty.
  if (format != nullptr) std::vsnprintf(message.text, sizeof message.text, format, arguments);
  message.text[sizeof message.text - 1] = '\0';
  message.priority = priority;

  if (state.loggerOid == kNoOID && FindObjectByName("OSystemLogger", &state.loggerOid) != 0) {
    state.loggerOid = kNoOID;
    PrintLocally(message);
    return StatusFailed;
  }
  if (state.loggerOid == state.ownOid) {
    PrintLocally(message);
    return StatusOk;
  }
  OStatusReply reply;
  int32_t result =
      Call(state.loggerOid, kLoggerSelector, &message, sizeof message, &reply, sizeof reply);
  // The status inside the logger's reply is not consulted.
  return result == 0 ? StatusOk : StatusFailed;
}

OStatus SystemLog(int32_t priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  OStatus status = SystemLogV(priority, format, arguments);
  va_end(arguments);
  return status;
}

OStatus SystemPrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  OStatus status = SystemLogV(kPrintAsIs, format, arguments);
  va_end(arguments);
  return status;
}

void SystemLogForgetObjects() {
  state.ownOid = kNoOID;
  state.loggerOid = kNoOID;
  state.message.sender = kNoOID;
}
