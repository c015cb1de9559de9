// The kernel's side of the ends page (host/link/ends_page.h): a memory file of one page,
// mapped here read-write, whose count Bump() raises each time an object ends or begins to
// unload. Object hosts get the file read-only. When the page cannot be made, Fd() is -1 and
// no object host ever sends one way.
#pragma once

#include "host/link/ends_page.h"

namespace zemra::kernel {

class EndsCounter {
 public:
  EndsCounter();
  ~EndsCounter();
  EndsCounter(const EndsCounter&) = delete;
  EndsCounter& operator=(const EndsCounter&) = delete;

  void Bump();
  // A new read-only descriptor of the page for an object host (the caller owns it), or -1.
  int ReadOnlyFd() const;

 private:
  int fd_ = -1;
  link::EndsPage* page_ = nullptr;
};

}  // namespace zemra::kernel
