// Regions are memfd files; a read-only attach reopens the file through /proc with O_RDONLY,
// so that the descriptor itself forbids writing.
#include "host/kernel/region_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "runtime/kernel_abi.h"

namespace zemra::kernel {

// Keeps each region as a memory file plus a record of its owner, the mode it granted and the
// objects attached to it. Create, Allow, Attach, Detach and Delete check the caller against that
// record before changing it, and per-object usage counts move with it to enforce the limits. A
// deleted region has fd -1 but stays in the map until its last attachment goes, which Release
// checks. The table holds one descriptor of its own for each live region and closes it on deletion
// or here.
RegionTable::~RegionTable() {
  for (auto& [handle, region] : regions_) {
    if (region.fd >= 0) close(region.fd);
  }
}

uint32_t RegionsPerObjectFor(uint64_t descriptors) {
  constexpr uint64_t kKernelOwn = 256;  // channels, pipes, pidfds, files of the views
  // The comparison keeps the unsigned subtraction from wrapping. With 1024 descriptors the share
  // is (1024 - 256) / 8 = 96; with 256 or fewer it is 0, which the clamp raises to 16.
  const uint64_t share = descriptors > kKernelOwn ? (descriptors - kKernelOwn) / 8 : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(share, 16, kMaxRegionsPerObject));
}

int32_t RegionTable::Create(OID owner, uint32_t size, int32_t mode, ORegionHandle* handle, int* fd,
                            uint32_t* mappedSize) {
  if (size == 0 || mode != 2) return kKernelBadArgument;
  if (size > kMaxRegionBytes) return kKernelLimit;
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: 5000 bytes with 4096-byte pages become 8192. The size limit is
  // checked first, so the sum cannot overflow. The quota is charged with the rounded size.
  uint32_t rounded = (size + page - 1) / page * page;
  Usage& usage = usage_[owner];
  if (usage.regions >= regionsPerObject_ || usage.bytes + rounded > kMaxRegionBytesPerObject) {
    return kKernelLimit;
  }
  if (nextHandle_ == 0) return kKernelLimit;  // every handle has been used once
  int file = memfd_create("zemra-region", MFD_CLOEXEC);
  if (file < 0) return kKernelNoMemory;
  if (ftruncate(file, rounded) != 0) {
    close(file);
    return kKernelNoMemory;
  }
  // The caller gets a duplicate to close as it likes, while the table keeps the original for later
  // attaches. A handle is spent and usage charged only after this last step that can fail.
  int given = fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (given < 0) {
    close(file);
    return kKernelNoMemory;
  }
  ORegionHandle h = nextHandle_++;
  // The grant starts at 0, so nobody but the owner can attach until Allow is called.
  regions_[h] = Region{owner, size, rounded, file, 0, {}};
  ++usage.regions;
  usage.bytes += rounded;
  *handle = h;
  *fd = given;
  *mappedSize = rounded;
  return kKernelOk;
}

int32_t RegionTable::Allow(OID caller, ORegionHandle handle, int32_t mode) {
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.fd < 0) return kKernelNotFound;
  if (it->second.owner != caller) return kKernelAccessDenied;
  if (mode != 1 && mode != 2) return kKernelBadArgument;
  // A new grant replaces the old one for later attaches only; descriptors already handed out keep
  // their access.
  it->second.allowMode = mode;
  return kKernelOk;
}

int32_t RegionTable::Attach(OID caller, bool mayWriteGranted, ORegionHandle handle, int32_t mode,
                            int* fd, uint32_t* mappedSize) {
  if (mode != 1 && mode != 2) return kKernelBadArgument;
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.fd < 0) return kKernelNotFound;
  Region& region = it->second;
  bool owner = region.owner == caller;
  // Modes are ordered, 0 for no grant, then 1 for reading and 2 for writing, so asking for 2 under
  // a grant of 1 is refused, and under a grant of 0 both are.
  if (!owner && mode > region.allowMode) return kKernelAccessDenied;
  if (!owner && mode == 2 && !mayWriteGranted) return kKernelAccessDenied;
  // Attachments are a set: attaching again hands out another descriptor but is counted once, and a
  // single Detach undoes it. Owners are never entered in the set.
  bool fresh = !owner && region.attached.count(caller) == 0;
  if (fresh && usage_[caller].attachments >= kMaxAttachmentsPerObject) return kKernelLimit;
  int given;
  if (mode == 1 && !owner) {
    // A duplicate would share the writable open file, so read-only access takes a new open of the
    // same memory through /proc.
    std::string path = "/proc/self/fd/" + std::to_string(region.fd);
    given = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    given = fcntl(region.fd, F_DUPFD_CLOEXEC, 0);
  }
  if (given < 0) return kKernelNoMemory;
  if (fresh) {
    region.attached.insert(caller);
    ++usage_[caller].attachments;
  }
  *fd = given;
  *mappedSize = region.mappedSize;
  return kKernelOk;
}

int32_t RegionTable::Detach(OID caller, ORegionHandle handle) {
  auto it = regions_.find(handle);
  // Unlike Attach, this accepts a deleted region, since its remaining holders must still be able
  // to let go of it.
  if (it == regions_.end()) return kKernelNotFound;
  if (it->second.owner == caller) return kKernelAccessDenied;  // owners delete instead
  if (it->second.attached.erase(caller) == 0) return kKernelNotFound;
  --usage_[caller].attachments;
  Release(it);
  return kKernelOk;
}

int32_t RegionTable::Delete(OID caller, ORegionHandle handle) {
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.fd < 0) return kKernelNotFound;
  if (it->second.owner != caller) return kKernelAccessDenied;
  close(it->second.fd);
  // From here the region refuses new attaches. The owner's quota is returned at once, even if
  // others still have it mapped and the record lives on for them.
  it->second.fd = -1;
  Usage& usage = usage_[caller];
  --usage.regions;
  usage.bytes -= it->second.mappedSize;
  Release(it);
  return kKernelOk;
}

int32_t RegionTable::Owner(ORegionHandle handle, OID* owner) const {
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.fd < 0) return kKernelNotFound;
  *owner = it->second.owner;
  return kKernelOk;
}

bool RegionTable::ContentsFor(OID reader, ORegionHandle handle, std::vector<uint8_t>* out) const {
  auto it = regions_.find(handle);
  if (it == regions_.end()) return false;
  const Region& region = it->second;
  if (region.fd < 0 || region.owner == reader) return false;
  // Either a grant or an existing attachment is enough to read.
  if (region.allowMode == 0 && region.attached.count(reader) == 0) return false;
  std::vector<uint8_t> bytes(region.size);
  size_t done = 0;
  while (done < bytes.size()) {
    // Reads at explicit offsets, because duplicated descriptors share one file position that a
    // plain read would move. Short reads continue from done; an error or early end leaves out
    // untouched.
    const ssize_t n = pread(region.fd, bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  *out = std::move(bytes);
  return true;
}

int32_t RegionTable::Size(OID caller, ORegionHandle handle, uint32_t* size) const {
  auto it = regions_.find(handle);
  if (it == regions_.end()) return kKernelNotFound;
  const Region& region = it->second;
  bool attached = region.attached.count(caller) != 0;
  // After deletion even the former owner gets kKernelNotFound, as owners are not among the
  // attached.
  if (region.fd < 0 && !attached) return kKernelNotFound;  // deleted, except for its mappers
  bool owner = region.owner == caller && region.fd >= 0;
  bool mayMap = region.fd >= 0 && region.allowMode != 0;
  if (!owner && !mayMap && !attached) return kKernelAccessDenied;
  *size = region.size;
  return kKernelOk;
}

void RegionTable::DropObject(OID oid) {
  for (auto it = regions_.begin(); it != regions_.end();) {
    // Release may erase the current entry, so the next position is taken first.
    auto next = std::next(it);
    Region& region = it->second;
    if (region.attached.erase(oid) != 0) --usage_[oid].attachments;
    if (region.owner == oid && region.fd >= 0) {
      // Usage is not lowered here because the whole entry for oid is erased after the loop;
      // erasing it sooner would let usage_[oid] create it anew.
      close(region.fd);
      region.fd = -1;
    }
    Release(it);
    it = next;
  }
  usage_.erase(oid);
}

size_t RegionTable::LiveRegions() const {
  size_t count = 0;
  // The map's size would count too many, since deleted regions stay in it while somebody is
  // attached.
  for (const auto& [handle, region] : regions_) count += region.fd >= 0 ? 1 : 0;
  return count;
}

// A deleted region is forgotten once nobody maps it; its handle is never given out again.
void RegionTable::Release(std::map<ORegionHandle, Region>::iterator it) {
  // Erasing invalidates the iterator, so callers must not use it after Release.
  if (it->second.fd < 0 && it->second.attached.empty()) regions_.erase(it);
}

}  // namespace zemra::kernel
