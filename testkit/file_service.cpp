/*
 * Answers file requests out of in-memory maps in place of a real service. Install() hooks Answer
 * into the scripted kernel, and Answer passes the request bytes to a handler chosen by selector.
 * An open maps the caller's buffer region and records path, flags, position and buffer under a
 * handle; transfers and seeks look that handle up, and close drops it. File-level refusals travel
 * in the status word of the reply while the kernel call itself succeeds.
 */
#include "testkit/file_service.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "libc_binding/file_requests.h"
#include "libc_binding/open_flags.h"
#include "runtime/wire.h"

namespace testkit {

namespace {

// Selects the low two bits of the open flags. HandleTransfer refuses a read when they are 1 and a
// write when they are 0, so 2 passes both.
constexpr uint32_t kAccessMask = 3;

template <typename Layout>
bool Load(std::span<const uint8_t> bytes, Layout* layout) {
  // The size must match exactly, so a longer request is refused as well as a short one, and the
  // layout is left untouched.
  if (bytes.size() != sizeof(Layout)) return false;
  *layout = LoadLayout<Layout>(bytes.data());
  return true;
}

template <typename Layout>
int32_t Store(std::span<uint8_t> reply, const Layout& layout) {
  // A reply buffer shorter than the layout gets its leading bytes and no overrun; a longer one
  // keeps its tail as it was.
  std::memcpy(reply.data(), &layout, std::min(reply.size(), sizeof layout));
  return kKernelOk;
}

// The path field up to its NUL; nullopt when it has none.
std::optional<std::string> PathOf(const char (&field)[kFilePathBytes]) {
  // The search is bounded by the field, so a path that fills it without a NUL is reported instead
  // of being read past its end.
  const char* end = static_cast<const char*>(std::memchr(field, '\0', kFilePathBytes));
  if (end == nullptr) return std::nullopt;
  return std::string(field, end);
}

}  // namespace

FakeFileService::~FakeFileService() {
  // Mappings last until here, not until a close, because several open files may share one buffer.
  for (auto& [handle, mapping] : mappings_) munmap(mapping.base, mapping.size);
}

void FakeFileService::Install() {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  kernel.AddObject(kFileServiceName, oid_);
  // ScriptedKernel::Reset() empties its request handlers, so an Install() made before it is lost.
  // The handler keeps this pointer.
  kernel.OnRequest(oid_, [this](const Request& request, std::span<uint8_t> reply) {
    return Answer(request, reply);
  });
}

uint8_t* FakeFileService::MapBuffer(ORegionHandle handle, uint32_t size) {
  ScriptedKernel& kernel = ScriptedKernel::Get();
  // The stated size must equal the region's size, since HandleTransfer later bounds its copies by
  // it alone.
  if (kernel.AllowedMode(handle) != 2 || kernel.RegionSize(handle) != size || size == 0) {
    return nullptr;
  }
  // Two opens that name the same region get the same address, and the region is mapped once.
  auto it = mappings_.find(handle);
  if (it != mappings_.end()) return it->second.base;
  uint8_t* base = kernel.MapElsewhere(handle);
  if (base != nullptr) mappings_[handle] = {base, size};
  return base;
}

int32_t FakeFileService::Answer(const Request& request, std::span<uint8_t> reply) {
  // Looked up before the selector is examined, so a scripted status also covers selectors the
  // switch does not know. The entry is erased, hence the following request is served normally.
  auto failure = failNext_.find(request.selector);
  if (failure != failNext_.end()) {
    int32_t status = failure->second;
    failNext_.erase(failure);
    if (reply.size() >= 4) WriteWord(reply.data(), 0, static_cast<uint32_t>(status));
    return kKernelOk;
  }
  switch (request.selector) {
    case kFileOpenSelector:
      return HandleOpen(request.bytes, reply);
    case kFileCloseSelector:
      return HandleClose(request.bytes, reply);
    case kFileReadSelector:
      return HandleTransfer(true, request.bytes, reply);
    case kFileWriteSelector:
      return HandleTransfer(false, request.bytes, reply);
    case kFileStatSelector:
      return HandleStat(request.bytes, reply);
    case kFileSeekSelector:
      return HandleSeek(request.bytes, reply);
    default:
      return kKernelNotSupported;
  }
}

int32_t FakeFileService::HandleOpen(std::span<const uint8_t> bytes, std::span<uint8_t> reply) {
  FileOpenRequest request;
  FileOpenReply answer;
  std::optional<std::string> path;
  if (!Load(bytes, &request) || !(path = PathOf(request.path))) {
    answer.status = kFileStatusInvalid;
    return Store(reply, answer);
  }
  // The buffer is checked ahead of the path: a bad buffer answers invalid even when the file does
  // not exist either.
  uint8_t* buffer = MapBuffer(request.bufferHandle, request.bufferSize);
  if (buffer == nullptr) {
    answer.status = kFileStatusInvalid;
    return Store(reply, answer);
  }
  if (directories.count(*path) != 0) {
    answer.status = kFileStatusIsDirectory;
    return Store(reply, answer);
  }
  bool exists = files.count(*path) != 0;
  // Exclusive matters only together with create; alone it does not refuse an existing file.
  if (exists && (request.flags & kServiceOpenExclusive) != 0 &&
      (request.flags & kServiceOpenCreate) != 0) {
    answer.status = kFileStatusExists;
    return Store(reply, answer);
  }
  if (!exists && (request.flags & kServiceOpenCreate) == 0) {
    answer.status = kFileStatusNotFound;
    return Store(reply, answer);
  }
  // For a missing file the lookup creates the entry and clear() changes nothing; for an existing
  // one it empties the contents.
  if (!exists || (request.flags & kServiceOpenTruncate) != 0) files[*path].clear();
  // Takes the lowest free handle from firstHandle up: with firstHandle 0 and handles 0 and 2 open,
  // the next is 1.
  int32_t handle = firstHandle;
  while (open_.count(handle) != 0) ++handle;
  open_[handle] = {*path, request.flags, 0, buffer, request.bufferSize};
  answer.handle = handle;
  return Store(reply, answer);
}

int32_t FakeFileService::HandleClose(std::span<const uint8_t> bytes, std::span<uint8_t> reply) {
  FileCloseRequest request;
  FileCloseReply answer;
  // A malformed request stops at Load, so erase never sees an unfilled handle.
  if (!Load(bytes, &request) || open_.erase(request.handle) == 0) {
    answer.status = kFileStatusInvalid;
  }
  return Store(reply, answer);
}

int32_t FakeFileService::HandleTransfer(bool isRead, std::span<const uint8_t> bytes,
                                        std::span<uint8_t> reply) {
  FileTransferRequest request;
  FileTransferReply answer;
  auto it = open_.end();
  if (Load(bytes, &request)) it = open_.find(request.handle);
  // This bound protects both copies below, because the buffer is exactly bufferSize bytes long.
  if (it == open_.end() || request.count > it->second.bufferSize) {
    answer.status = kFileStatusInvalid;
    return Store(reply, answer);
  }
  OpenFile& file = it->second;
  uint32_t access = file.flags & kAccessMask;
  if ((isRead && access == 1) || (!isRead && access == 0)) {
    answer.status = kFileStatusDenied;
    return Store(reply, answer);
  }
  std::string& data = files[file.path];
  uint32_t moved;
  if (isRead) {
    uint32_t available =
        file.position < data.size() ? static_cast<uint32_t>(data.size()) - file.position : 0;
    moved = std::min(request.count, available);
    std::memcpy(file.buffer, data.data() + file.position, moved);
  } else {
    // Append moves to the current end at each write, so an earlier seek has no effect on where the
    // bytes land.
    if ((file.flags & kServiceOpenAppend) != 0) file.position = static_cast<uint32_t>(data.size());
    moved = writeLimit ? std::min(request.count, *writeLimit) : request.count;
    // With the limit at 1048576 and the position at 1048570, a write of 10 moves 6; at or past the
    // limit it moves 0.
    moved = file.position < kMaxFileSize ? std::min(moved, kMaxFileSize - file.position) : 0;
    if (moved != 0) {
      // A write past the end fills the gap with zeros: 4 bytes of data and a write of 2 at
      // position 10 give 12 bytes.
      if (data.size() < file.position + moved) data.resize(file.position + moved, '\0');
      std::memcpy(data.data() + file.position, file.buffer, moved);
    }
  }
  file.position += moved;
  answer.count = static_cast<int32_t>(moved);
  // The position above has already advanced by the bytes really moved; only the reported count is
  // replaced, and only once.
  if (reportNextCount_) {
    answer.count = *reportNextCount_;
    reportNextCount_.reset();
  }
  return Store(reply, answer);
}

int32_t FakeFileService::HandleStat(std::span<const uint8_t> bytes, std::span<uint8_t> reply) {
  FileStatRequest request;
  FileStatReply answer;
  std::optional<std::string> path;
  if (!Load(bytes, &request) || !(path = PathOf(request.path))) {
    answer.status = kFileStatusInvalid;
  } else if (directories.count(*path) != 0) {
    answer.isDirectory = 1;
  } else if (auto it = files.find(*path); it != files.end()) {
    answer.size = static_cast<uint32_t>(it->second.size());
  } else {
    answer.status = kFileStatusNotFound;
  }
  return Store(reply, answer);
}

int32_t FakeFileService::HandleSeek(std::span<const uint8_t> bytes, std::span<uint8_t> reply) {
  FileSeekRequest request;
  FileSeekReply answer;
  auto it = open_.end();
  if (Load(bytes, &request)) it = open_.find(request.handle);
  if (it == open_.end()) {
    answer.status = kFileStatusInvalid;
    return Store(reply, answer);
  }
  OpenFile& file = it->second;
  int64_t base = 0;
  if (request.whence == 1) base = file.position;
  if (request.whence == 2) base = static_cast<int64_t>(files[file.path].size());
  // Summed in 64 bits so that a large offset cannot wrap before the range check. In a 10-byte
  // file, whence 2 with offset -3 gives 7, and -11 gives -1, which is refused with the position
  // unchanged.
  int64_t target = base + request.offset;
  if (request.whence < 0 || request.whence > 2 || target < 0 || target > INT32_MAX) {
    answer.status = kFileStatusInvalid;
    return Store(reply, answer);
  }
  file.position = static_cast<uint32_t>(target);
  answer.position = static_cast<int32_t>(target);
  return Store(reply, answer);
}

}  // namespace testkit
