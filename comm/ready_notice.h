// OReadyNotice: what the application is handed after its subject has handled a ready message:
// which subject, which observer sent it, and whether it asserted or withdrew readiness.
#pragma once

#include <cstdint>

#include "comm/protocol.h"
#include "runtime/entry_address.h"

class OReadyNotice {
 public:
  OReadyNotice(int32_t subjectIndex, const OEntryAddress& sender, int32_t signal)
      : subjectIndex_(subjectIndex), sender_(sender), signal_(signal) {}

  int32_t SubjectIndex() const { return subjectIndex_; }
  const OEntryAddress* Sender() const { return &sender_; }
  bool IsReadySignal() const { return signal_ == static_cast<int32_t>(ReadySignal); }
  bool IsNotReadySignal() const { return signal_ == static_cast<int32_t>(NotReadySignal); }

 private:
  int32_t subjectIndex_;
  OEntryAddress sender_;
  int32_t signal_;
};
