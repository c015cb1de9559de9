// The kernel's side of the ends page (host/link/ends_page.h): a memory file of one page,
// mapped here read-write, whose count Bump() raises each time an object ends or begins to
// unload, and whose held word says that the run is held. Object hosts get the file read-only. When
// the page cannot be made, Fd() is -1 and no object host ever sends one way.
#pragma once

#include "host/link/ends_page.h"
#include "host/link/shared_memory.h"

namespace zemra::kernel {

class EndsCounter {
 public:
  EndsCounter();

  void Bump();
  // The held word: while set, no object host starts a direct message.
  void SetHeld(bool held);
  // The watching word: while set, the host that ends the last unfinished direct record wakes
  // the kernel (ends_page.h).
  void SetWatching(bool watching);
  // The tap's word (tap_ring.h): the sinks want message bytes.
  void SetTapBytes(bool wanted);
  // A new read-only descriptor of the page for an object host (the caller owns it), or -1.
  int ReadOnlyFd() const;

 private:
  link::SharedMemory memory_;  // sealed: an object host can map it but not grow or shrink it
  link::EndsPage* page_ = nullptr;
};

}  // namespace zemra::kernel
