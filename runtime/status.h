// OStatus: the result of every platform operation of the image. 0 is success.
#pragma once

#include <cstdint>

enum OStatus : int32_t {
  StatusOk = 0,
  StatusUndefined = 1,
  StatusFailed = 2,
  StatusInvalidArgument = 4,
  StatusNotCreated = 5,
  StatusUnavailable = 6,
  StatusAlreadyConnected = 7,
  StatusNoFreeSlot = 10,
  StatusWrongMessage = 12,
  StatusSendFailed = 13,
  StatusControlFailed = 14,
  StatusReplyFailed = 16,
  StatusReceiveFailed = 17,
  StatusNoSuchEntry = 18,
  StatusRefused = 19,
  StatusTooLarge = 20,
  StatusUnknownCommand = 23,
  StatusBufferTooSmall = 24,
  StatusDataLost = 25,
  StatusNotDelivered = 28,
  StatusNoSystemObject = 29,
  StatusUnknownRequest = 4104,
};

// The name of a status ("StatusOk"), or null for a value that has none.
const char* OStatusName(OStatus status);
