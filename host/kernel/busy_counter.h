// The kernel's side of the busy page (host/link/busy_page.h): made with the first direct
// ring, mapped here read-write, handed read-write to each host on the direct road. Hosts
// write it; what the kernel reads of it is a hint (ends_page.h says what it promises).
#pragma once

#include <cstdint>

#include "host/link/busy_page.h"
#include "host/link/shared_memory.h"

namespace zemra::kernel {

class BusyCounter {
 public:
  // Makes the page if it is not made yet; false when it cannot be.
  bool Make();
  // The page's memory file, for a Direct frame (the frame's sender duplicates it).
  int Fd() const { return memory_.fd(); }

  uint32_t Unfinished() const;
  uint32_t Ended() const;
  // REQUIRES: no host touches the count now (every host idle, the kernel's look says so):
  // what records were counted and never ended (their receiver died, their ring was dropped)
  // are forgotten.
  void Forget();
  // Records counted for a receiver that is gone come off the count (never below zero).
  void Forget(uint32_t records);

  // The step token (ends_page.h): put up for one message to start, taken by the kernel's
  // road (true for the one taker), taken back when the step ends. Kept here alone until the
  // page is made, and put on the page as it is.
  void PutStepToken(bool up);
  bool TakeStepToken();

 private:
  link::SharedMemory memory_;
  link::BusyPage* page_ = nullptr;
  link::BusyPage own_{};  // before the page is made
};

}  // namespace zemra::kernel
