// OShmPtrBase and OShmPtr<T>: the application's handles on data in shared memory. A pointer
// owns one reference to its region (or holds none when empty) and gives it back when it is
// released, reassigned or destroyed.
#pragma once

#include <cstdint>

#include "runtime/status.h"

class RCRegion;

class OShmPtrBase {
 public:
  OShmPtrBase() = default;
  // Takes a reference of its own to region (null makes an empty pointer).
  explicit OShmPtrBase(RCRegion* region);
  OShmPtrBase(const OShmPtrBase& other);
  OShmPtrBase& operator=(const OShmPtrBase& other);
  virtual ~OShmPtrBase();

  void Release();
  RCRegion* Region() const { return region; }
  bool IsEmpty() const { return region == nullptr; }

 protected:
  RCRegion* region = nullptr;
};

// Copies count bytes from the data of source's region to target; nothing when source is empty.
void CopyOut(void* target, const OShmPtrBase& source, uint32_t count);

template <typename T>
class OShmPtr : public OShmPtrBase {
 public:
  using OShmPtrBase::OShmPtrBase;
  ~OShmPtr() override = default;
};

template <>
class OShmPtr<char> : public OShmPtrBase {
 public:
  using OShmPtrBase::OShmPtrBase;
  ~OShmPtr() override = default;

  // Releases the held region and holds a new unit of size bytes. When no storage could be had
  // the pointer stays empty and the result is StatusUnavailable.
  OStatus Allocate(uint32_t size);
};
