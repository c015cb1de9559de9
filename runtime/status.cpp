/*
 * Turns a status into the spelling of its enumerator, as a string literal that lives as long as
 * the program and is never freed.
 */
#include "runtime/status.h"

// The switch has no default, so a compiler that checks enum switches can point out a status added
// to the header without a name here.
const char* OStatusName(OStatus status) {
  switch (status) {
    case StatusOk: return "StatusOk";
    case StatusUndefined: return "StatusUndefined";
    case StatusFailed: return "StatusFailed";
    case StatusInvalidArgument: return "StatusInvalidArgument";
    case StatusNotCreated: return "StatusNotCreated";
    case StatusUnavailable: return "StatusUnavailable";
    case StatusAlreadyConnected: return "StatusAlreadyConnected";
    case StatusNoFreeSlot: return "StatusNoFreeSlot";
    case StatusWrongMessage: return "StatusWrongMessage";
    case StatusSendFailed: return "StatusSendFailed";
    case StatusControlFailed: return "StatusControlFailed";
    case StatusReplyFailed: return "StatusReplyFailed";
    case StatusReceiveFailed: return "StatusReceiveFailed";
    case StatusNoSuchEntry: return "StatusNoSuchEntry";
    case StatusRefused: return "StatusRefused";
    case StatusTooLarge: return "StatusTooLarge";
    case StatusUnknownCommand: return "StatusUnknownCommand";
    case StatusBufferTooSmall: return "StatusBufferTooSmall";
    case StatusDataLost: return "StatusDataLost";
    case StatusNotDelivered: return "StatusNotDelivered";
    case StatusNoSystemObject: return "StatusNoSystemObject";
    case StatusUnknownRequest: return "StatusUnknownRequest";
  }
  // Reached by numbers between the enumerators, such as 3 or 8, so a caller must test for null
  // before printing.
  return nullptr;
}
