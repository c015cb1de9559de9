// OFileSystemClient: the image's connection to the file system service. It owns the shared
// transfer buffer through which file data travels, finds the service by name, and sends the
// six requests with Call. Each operation returns -1 on failure with lastError set to a code of
// file_error.h; a failed Call drops the client back to not ready, so that the next operation
// sets everything up again. Only the image's one thread may use it.
#pragma once

#include <cstdint>

#include "runtime/types.h"

inline constexpr uint32_t kFileTransferBufferSize = 16384;

// What Stat tells about a file.
struct OFileInfo {
  uint32_t size = 0;
  uint32_t further = 0;
  uint8_t isDirectory = 0;
};

class OFileSystemClient {
 public:
  OFileSystemClient() = default;
  // Deletes the transfer buffer's region when there is one.
  ~OFileSystemClient();
  OFileSystemClient(const OFileSystemClient&) = delete;
  OFileSystemClient& operator=(const OFileSystemClient&) = delete;

  // Makes a buffer of `size` bytes (0: none) and the service ready. 1 ready, 0 failed.
  int Setup(uint32_t size);
  int32_t Open(const char* path, uint32_t serviceFlags);
  int32_t Close(int32_t handle);
  // Moves `count` bytes in buffer-sized chunks; stops early at the first short chunk.
  int64_t Read(int32_t handle, void* buffer, uint64_t count);
  int64_t Write(int32_t handle, const void* buffer, uint64_t count);
  int64_t Seek(int32_t handle, int64_t offset, int32_t whence);
  int32_t Stat(const char* path, OFileInfo* info);

  int32_t LastError() const { return lastError; }
  bool Ready() const { return ready != 0; }
  ORegionHandle BufferHandle() const { return bufferHandle; }
  uint32_t BufferSize() const { return bufferSize; }
  OID ServiceOID() const { return oid; }

 private:
  bool EnsureReady();
  // One Call to the service; a kernel failure leaves the client not ready.
  bool Send(int32_t selector, const void* request, uint32_t requestSize, void* reply,
            uint32_t replySize);
  // Records a nonzero status word; true when the status is 0.
  bool StatusOk(int32_t status);
  // The checks of Open and Stat in their order: null path, characters, setup, length.
  bool CheckPath(const char* path);

  ORegionHandle bufferHandle = 0;
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  OID oid = kNoOID;
  int32_t lastError = 0;
  uint8_t ready = 0;
};

// The image's one client, created on first use and destroyed at program exit.
OFileSystemClient& FileSystemClient();
