/*
 * Carries file operations to a named service: requests and replies go through the kernel's Call,
 * file data through one shared memory region. EnsureReady runs before anything is sent and calls
 * Setup when the client is not ready. Send and StatusOk then tell a failed call from a refused
 * request, leaving the reason in lastError while the operation returns -1. Reads and writes share
 * the one buffer, so its content counts only within a single step of a transfer. A failed Call
 * drops the service's object id, and the next operation looks it up again.
 */
#include "libc_binding/file_system_client.h"

#include <cstring>

#include "libc_binding/file_error.h"
#include "libc_binding/file_path.h"
#include "libc_binding/file_requests.h"
#include "runtime/kernel.h"

OFileSystemClient::~OFileSystemClient() {
  // Setup(0) only releases the region; it returns before any service lookup.
  if (bufferSize != 0) Setup(0);
}

int OFileSystemClient::Setup(uint32_t size) {
  ready = 0;
  lastError = kFileErrorNone;
  if (bufferSize != size) {
    if (bufferSize != 0) {
      DeleteSharedMemoryRegion(bufferHandle);
      // A new region has to be shared with the service again, and a kept id would skip that step
      // below.
      oid = kNoOID;
      bufferSize = 0;
      bufferHandle = 0;
      buffer = nullptr;
    }
    // Without a buffer there is nothing to share and the service is of no use.
    if (size == 0) return 1;
    void* base = nullptr;
    if (NewSharedMemoryRegion(size, 2, &bufferHandle, &base) != 0 || base == nullptr) {
      lastError = kFileErrorBufferRefused;
      bufferHandle = 0;
      buffer = nullptr;
      return 0;
    }
    buffer = static_cast<uint8_t*>(base);
    bufferSize = size;
  } else if (size == 0) {
    // Reached when there is no buffer and none is asked for: ready stays 0, and returning here
    // keeps memset away from a null pointer.
    return 1;
  }
  std::memset(buffer, 0, bufferSize);
  // With the id still known, the same region has already been shared, so lookup and sharing are
  // skipped.
  if (oid != kNoOID) {
    ready = 1;
    return 1;
  }
  if (FindObjectByName(kFileServiceName, &oid) != 0) {
    lastError = kFileErrorServiceNotFound;
    oid = kNoOID;
    return 0;
  }
  if (AllowToAttachMemoryRegion(bufferHandle, 2, 0, 0) != 0) {
    lastError = kFileErrorBufferRefused;
    // Forgetting the id makes the next Setup repeat both lookup and sharing, while the buffer
    // itself is kept.
    oid = kNoOID;
    return 0;
  }
  ready = 1;
  return 1;
}

bool OFileSystemClient::EnsureReady() {
  return ready != 0 || Setup(kFileTransferBufferSize) != 0;
}

bool OFileSystemClient::Send(int32_t selector, const void* request, uint32_t requestSize,
                             void* reply, uint32_t replySize) {
  if (Call(oid, selector, request, requestSize, reply, replySize) == 0) return true;
  lastError = kFileErrorCallFailed;
  oid = kNoOID;
  // Clearing ready sends the next operation through Setup, which needs the id cleared too in order
  // to repeat the lookup.
  ready = 0;
  return false;
}

bool OFileSystemClient::StatusOk(int32_t status) {
  if (status == 0) return true;
  // Negative numbers are our own codes; no service status means one of them, and the table
  // gives such a status EIO, as kFileErrorBadReply does.
  lastError = status > 0 ? status : kFileErrorBadReply;
  return false;
}

bool OFileSystemClient::CheckPath(const char* path) {
  if (path == nullptr) {
    lastError = kFileErrorNullPath;
    return false;
  }
  if (!PathCharactersAllowed(path)) {
    lastError = kFileErrorBadPathCharacter;
    return false;
  }
  if (!EnsureReady()) return false;
  // The longest path accepted has 127 characters, which leaves one byte of the field for the
  // terminating NUL.
  if (std::strlen(path) >= kFilePathBytes) {
    lastError = kFileErrorPathTooLong;
    return false;
  }
  return true;
}

int32_t OFileSystemClient::Open(const char* path, uint32_t serviceFlags) {
  if (!CheckPath(path)) return -1;
  FileOpenRequest request{};
  // The terminating NUL is not copied; the zeroed request already supplies it.
  std::memcpy(request.path, path, std::strlen(path));
  request.flags = serviceFlags;
  request.bufferHandle = bufferHandle;
  request.bufferSize = bufferSize;
  FileOpenReply reply;
  if (!Send(kFileOpenSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
  if (!StatusOk(reply.status)) return -1;
  if (reply.handle < 0) {
    lastError = kFileErrorNegativeOpenHandle;
    return -1;
  }
  return reply.handle;
}

int32_t OFileSystemClient::Close(int32_t handle) {
  if (!EnsureReady()) return -1;
  FileCloseRequest request{handle};
  FileCloseReply reply;
  if (!Send(kFileCloseSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
  return StatusOk(reply.status) ? 0 : -1;
}

// Moves the data in chunks no larger than the buffer. With a 4096-byte buffer, for example, a
// 10000-byte read would ask for 4096, 4096 and 1808. A count below the chunk ends the loop and the
// total so far is returned, which may be 0. A failure in a later chunk returns -1, not the partial
// total.
int64_t OFileSystemClient::Read(int32_t handle, void* destination, uint64_t count) {
  if (!EnsureReady()) return -1;
  if (handle < 0) {
    lastError = kFileErrorNegativeHandle;
    return -1;
  }
  if (count == 0) return 0;
  if (destination == nullptr) {
    lastError = kFileErrorNullArgument;
    return -1;
  }
  auto* out = static_cast<uint8_t*>(destination);
  int64_t total = 0;
  uint64_t remaining = count;
  while (remaining != 0) {
    uint32_t chunk = remaining < bufferSize ? static_cast<uint32_t>(remaining) : bufferSize;
    FileTransferRequest request{handle, 0, chunk};
    FileTransferReply reply;
    if (!Send(kFileReadSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
    if (!StatusOk(reply.status)) return -1;
    // A count beyond the chunk would copy past the caller's buffer or the transfer buffer.
    if (reply.count < 0 || static_cast<uint32_t>(reply.count) > chunk) {
      lastError = kFileErrorBadReply;
      return -1;
    }
    std::memcpy(out + total, buffer, static_cast<uint32_t>(reply.count));
    total += reply.count;
    if (static_cast<uint32_t>(reply.count) != chunk) break;
    remaining -= chunk;
  }
  return total;
}

int64_t OFileSystemClient::Write(int32_t handle, const void* source, uint64_t count) {
  if (!EnsureReady()) return -1;
  if (handle < 0) {
    lastError = kFileErrorNegativeHandle;
    return -1;
  }
  if (count == 0) return 0;
  if (source == nullptr) {
    lastError = kFileErrorNullArgument;
    return -1;
  }
  const auto* in = static_cast<const uint8_t*>(source);
  int64_t total = 0;
  uint64_t remaining = count;
  while (remaining != 0) {
    uint32_t chunk = remaining < bufferSize ? static_cast<uint32_t>(remaining) : bufferSize;
    // The bytes must be in the shared buffer before the request goes out, since the request
    // carries only their count.
    std::memcpy(buffer, in + total, chunk);
    FileTransferRequest request{handle, 0, chunk};
    FileTransferReply reply;
    if (!Send(kFileWriteSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
    if (!StatusOk(reply.status)) return -1;
    // More than the chunk cannot have been written; such a count would also break the loop.
    if (reply.count < 0 || static_cast<uint32_t>(reply.count) > chunk) {
      lastError = kFileErrorBadReply;
      return -1;
    }
    total += reply.count;
    // A short write ends the transfer, and the caller learns from the total how much was taken.
    if (static_cast<uint32_t>(reply.count) != chunk) break;
    remaining -= chunk;
  }
  return total;
}

int64_t OFileSystemClient::Seek(int32_t handle, int64_t offset, int32_t whence) {
  if (!EnsureReady()) return -1;
  // Cutting the offset to the request's word would move to a wrong place.
  if (offset < INT32_MIN || offset > INT32_MAX) {
    lastError = kFileErrorBadOffset;
    return -1;
  }
  FileSeekRequest request{handle, static_cast<int32_t>(offset), whence};
  FileSeekReply reply;
  if (!Send(kFileSeekSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
  if (!StatusOk(reply.status)) return -1;
  // A negative position cannot be passed on, because callers would take -1 for a failure.
  if (reply.position < 0) {
    lastError = kFileErrorBadReply;
    return -1;
  }
  return reply.position;
}

int32_t OFileSystemClient::Stat(const char* path, OFileInfo* info) {
  // Checked before the path, so a null record reports its own error and sends nothing.
  if (info == nullptr) {
    lastError = kFileErrorNullArgument;
    return -1;
  }
  if (!CheckPath(path)) return -1;
  FileStatRequest request{};
  std::memcpy(request.path, path, std::strlen(path));
  FileStatReply reply;
  if (!Send(kFileStatSelector, &request, sizeof request, &reply, sizeof reply)) return -1;
  if (!StatusOk(reply.status)) return -1;
  // The record is filled only after success; on failure it keeps what the caller had in it.
  info->size = reply.size;
  info->further = reply.further;
  info->isDirectory = reply.isDirectory;
  return 0;
}

OFileSystemClient& FileSystemClient() {
  // Built on the first call, so code that runs during static initialization can already use it;
  // its destructor releases the region.
  static OFileSystemClient client;
  return client;
}
