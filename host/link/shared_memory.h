// Memory that two processes share: a sealed memfd of a fixed size and one read-write mapping
// of it. The maker seals the size (no shrink, no grow, no new seals) before anyone else gets
// the descriptor, so that no peer can cut the file under a mapping and turn a read into a
// SIGBUS; Map refuses a descriptor without those seals or of another size than expected.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/base/result.h"

namespace zemra::link {

class SharedMemory {
 public:
  // A new memfd of `size` bytes, zero-filled, sealed, mapped. `name` shows in /proc/PID/maps.
  static Result<SharedMemory> Create(const char* name, size_t size);
  // Maps `fd` (duplicated; the caller keeps its own) after checking its seals and size.
  static Result<SharedMemory> Map(int fd, size_t size);
  // The same, read-only (a descriptor opened read-only maps no other way); the mapping only,
  // no descriptor is kept.
  static Result<SharedMemory> MapReadOnly(int fd, size_t size);

  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }  // -1 once closed
  // Closes the descriptor and keeps the mapping, for a holder that will hand it on no more:
  // a process that holds many of these keeps its descriptor table small.
  void CloseFd();

 private:
  SharedMemory(int fd, uint8_t* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  void Release();

  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A read-only descriptor of the memory file `fd`, to hand to a peer that may only look (its
// mappings of it are then read-only too), or -1.
int ReopenReadOnly(int fd);

}  // namespace zemra::link
