// The core in a running word (doorbell.h), kept true while its owner runs. The owner writes its
// core as it wakes; a thread that then moves to another core while it runs (the scheduler pulls
// a thread that waits for its core to a free one) would leave its old core there, and a waiter
// on that old core would sleep for a peer that runs, or one on the new core would spin beside
// the peer it only delays. So the thread that says it runs says so again, after a move, at its
// next pass through the hot path: each ring it sends and each look of a spin. The look is one
// read of the core (served by restartable sequences here, a few ns) and a store only when the
// core changed.
// One word a thread: the bell it last said it runs in. REQUIRES: a bell's memory goes on the
// thread that last said it runs there, or after that thread said it sleeps there or ended
// (Doorbell's destructor forgets the word for its own thread).
#pragma once

#include <cstdint>

namespace zemra::link {

// This thread runs, and keeps the core in `word` true from now on: writes it at once.
void KeepCoreIn(uint32_t* word);
// This thread is about to sleep or no longer runs in `word` (it may then hold an asleep mark);
// nothing when it keeps another word.
void StopKeepingCoreIn(const uint32_t* word);
// Writes this thread's core into its kept word if it moved since it last wrote it.
void KeepCoreTrue();

}  // namespace zemra::link
