// Virtual time: the object host runs a direct record only when the kernel gives it the turn
// (frames.h, Turn; host/kernel/core_turns.cpp), in the kernel's order among its Delivers.
#pragma once

#include "host/link/direct_ring.h"
#include "host/link/frames.h"

namespace zemra::objhost {

enum class TurnTaken {
  Run,      // *record runs now, as a Deliver's message would, ended by EntryDone
  Skipped,  // taken out, nothing runs, no EntryDone: the kernel began nothing
  Missing,  // the ring holds no such record (its writer lied): the turn ends at once
};
// Takes the record the turn names, and what a Deliver would say of it (TakeDeliver); a Call
// begins as a direct Call (direct_call.h), ended by EndDirectCall after its entry.
TurnTaken TakeTurn(const link::TurnWords& turn, link::DirectRecord* record);

}  // namespace zemra::objhost
