/*
 * Keeps one counted reference to a region for as long as a pointer object holds it. Constructing
 * and assigning take a reference, while Release and the destructor give it back.
 */
#include "comm/shm_ptr.h"

#include <cstring>
#include <new>

#include "shm/rc_region.h"

OShmPtrBase::OShmPtrBase(RCRegion* r) : region(r) {
  if (region != nullptr) region->AddRef();
}

OShmPtrBase::OShmPtrBase(const OShmPtrBase& other) : OShmPtrBase(other.region) {}

OShmPtrBase& OShmPtrBase::operator=(const OShmPtrBase& other) {
  // Without this test, assigning a pointer to itself could drop the last reference before taking
  // it again.
  if (region == other.region) return *this;
  if (region != nullptr) region->DropRef();
  region = other.region;
  if (region != nullptr) region->AddRef();
  return *this;
}

OShmPtrBase::~OShmPtrBase() {
  Release();
}

void OShmPtrBase::Release() {
  if (region != nullptr) region->DropRef();
  region = nullptr;
}

void CopyOut(void* target, const OShmPtrBase& source, uint32_t count) {
  RCRegion* region = source.Region();
  if (region == nullptr || region->Base() == nullptr || count == 0) return;
  std::memcpy(target, region->Base(), count);
}

OStatus OShmPtr<char>::Allocate(uint32_t size) {
  // The old region goes first, so a failed allocation leaves the pointer empty.
  Release();
  auto* fresh = new RCRegion(size);
  if (fresh == nullptr) return StatusUnavailable;
  // A region without storage must not be handed on as if data could be copied into it.
  if (!fresh->HasStorage()) {
    fresh->DropRef();
    return StatusUnavailable;
  }
  // No AddRef here: the reference the region was created with becomes this pointer's own.
  region = fresh;
  return StatusOk;
}
