// Type codes, commands and data protocols of the communication library, version 2.2. A
// receiver tells messages apart by the type word alone; a 2.1 peer is recognised only by the
// codes 256 and 258, both refused.
#pragma once

#include <cstdint>

enum OMessageType : uint32_t {
  MsgStatusReply = 2,
  MsgConnect = 6,
  MsgControl = 12,
  MsgControlReply = 13,
  MsgReadyV10 = 14,
  MsgNotifyV10 = 15,
  MsgControlV21 = 256,
  MsgReadyV21 = 258,
  MsgReady = 261,
  MsgNotify = 262,
};

// Fixed when a connection is made and stored at both ends.
enum ODataProtocol : int32_t {
  ProtocolV10 = 1,
  ProtocolRegion = 4,
};

// Word 1 of an OConnectOrder; any other value orders nothing and is only answered.
enum OConnectCommand : uint32_t {
  CommandConnect = 0,
  CommandDisconnect = 1,
};

// Word 1 of a ControlMessage. The subject treats every remove alike; only the Self forms change
// the way the answer travels (a same-object call instead of the kernel's Reply).
enum OControlCommand : uint32_t {
  ControlAddObserverV10 = 1,
  ControlRemoveObserverV10 = 2,
  ControlAddObserverSelf = 5,
  ControlRemoveObserverSelf = 6,
  ControlAddObserver = 7,
  ControlRemoveObserver = 8,
};

// Word 1 of both ready messages. 5 is the value the buffers are built with and is never sent.
enum OReadyCommand : uint32_t {
  ReadySignal = 3,
  NotReadySignal = 4,
  ReadyUnset = 5,
};

// Kinds of the entries in the data area of an ONotifyMessage.
enum ONotifyDataKind : uint32_t {
  InlineData = 1,
  RegionData = 2,
};
