// Shared memory regions: memory files that the kernel makes, and who may map them. Every
// permission rule is checked here and nowhere else: only the owner allows or deletes; an
// attach gets no more than the owner allowed, and a mode-1 attach gets a read-only
// descriptor (so its mapping cannot be made writable); nobody detaches a region of their
// own. A deleted region disappears for new attaches, while the mappings that exist stay
// valid until their holders detach or end. Handles are never 0 and never reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "runtime/types.h"

namespace zemra::kernel {

inline constexpr uint32_t kMaxRegionBytes = 64u << 20;
inline constexpr uint64_t kMaxRegionBytesPerObject = 256ull << 20;
inline constexpr uint32_t kMaxRegionsPerObject = 1024;

// The regions one object may hold when the kernel may hold `descriptors` descriptors (each
// region is one): an eighth of what is left after the kernel's own, so that one object at its
// limit leaves the others theirs; at least 16, at most kMaxRegionsPerObject.
uint32_t RegionsPerObjectFor(uint64_t descriptors);
inline constexpr uint32_t kMaxAttachmentsPerObject = 1024;

class RegionTable {
 public:
  explicit RegionTable(uint32_t regionsPerObject = kMaxRegionsPerObject)
      : regionsPerObject_(regionsPerObject) {}
  ~RegionTable();
  RegionTable(const RegionTable&) = delete;
  RegionTable& operator=(const RegionTable&) = delete;

  // Each returns a kernel error code. A descriptor handed out (*fd) belongs to the caller.
  int32_t Create(OID owner, uint32_t size, int32_t mode, ORegionHandle* handle, int* fd,
                 uint32_t* mappedSize);
  int32_t Allow(OID caller, ORegionHandle handle, int32_t mode);
  // A region granted in mode 2 is mapped writable only by its owner and by a caller that
  // may write granted buffers (the file system service); anyone else maps it read-only.
  int32_t Attach(OID caller, bool mayWriteGranted, ORegionHandle handle, int32_t mode, int* fd,
                 uint32_t* mappedSize);
  int32_t Detach(OID caller, ORegionHandle handle);
  int32_t Delete(OID caller, ORegionHandle handle);
  int32_t Size(OID caller, ORegionHandle handle, uint32_t* size) const;
  // Who made a region that is not deleted. Callers need the right to ask (the dispatcher).
  int32_t Owner(ORegionHandle handle, OID* owner) const;

  // For the tap: the contents of a live region of another object that `reader` has mapped
  // or may map; false (out untouched) for any other handle.
  bool ContentsFor(OID reader, ORegionHandle handle, std::vector<uint8_t>* out) const;

  // The object has ended: its regions are deleted and its attachments dropped.
  void DropObject(OID oid);

  size_t LiveRegions() const;  // not deleted

 private:
  struct Region {
    OID owner;
    uint32_t size;  // requested
    uint32_t mappedSize;
    int fd;  // -1 once deleted
    int32_t allowMode = 0;
    std::set<OID> attached;
  };
  struct Usage {
    uint32_t regions = 0;
    uint64_t bytes = 0;
    uint32_t attachments = 0;
  };

  void Release(std::map<ORegionHandle, Region>::iterator it);

  std::map<ORegionHandle, Region> regions_;
  std::map<OID, Usage> usage_;
  ORegionHandle nextHandle_ = 1;
  uint32_t regionsPerObject_;
};

}  // namespace zemra::kernel
