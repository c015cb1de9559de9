// The file system service ("FileSystemManager"): the six file requests of the C library
// binding, served from a FileStore beneath a root folder of the host, which zemra opened and
// handed over as a descriptor (held_file.h): the service never names the folder by a path, so
// that it stays inside the folder even when the folder is renamed or replaced during the run.
//
// Each client names its transfer buffer, a region it allowed us to attach read-write, in its
// open request; read and write data travel through that buffer, and every count is checked
// against the size the kernel gives for the region (and against the client's claim when that is
// smaller). A later open may name another buffer; it replaces the first only once it is mapped.
// Files and buffers belong to the client that really sent the request (the kernel's sender),
// and go when the kernel tells that the client ended.
//
// Requests share selectors 1 to 3 with the lifecycle messages; those come from the kernel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/sysobj/file_system/file_store.h"
#include "libc_binding/file_requests.h"
#include "runtime/object.h"

namespace zemra::sysobj {

// The requests' selectors and layouts are the ones clients send (file_requests.h).
inline constexpr int32_t kFsOpenSelector = kFileOpenSelector;
inline constexpr int32_t kFsCloseSelector = kFileCloseSelector;
inline constexpr int32_t kFsReadSelector = kFileReadSelector;
inline constexpr int32_t kFsWriteSelector = kFileWriteSelector;
inline constexpr int32_t kFsStatSelector = kFileStatSelector;
inline constexpr int32_t kFsSeekSelector = kFileSeekSelector;
inline constexpr int32_t kFsObjectEndedSelector = 7;  // the kernel: an object ended

class FileSystemManager : public OObject {
 public:
  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnDestroy(const OLifecycleEvent& event) override;

  // Handles one request from client and replies to it.
  void Serve(int32_t selector, const void* message, OID client);
  // Serve for the selector of its own entry.
  template <int32_t selector>
  void ServeAt(const void* message, OID client) {
    Serve(selector, message, client);
  }
  // The kernel's word that an object ended: if it was a client, ForgetClient.
  void ObjectEnded(const void* message, OID sender);
  // A client ended: its files close and its buffer is let go.
  void ForgetClient(OID client);


 private:
  struct TransferBuffer {
    ORegionHandle handle = 0;
    uint8_t* base = nullptr;
    uint32_t size = 0;
  };
  void Open(const void* message, OID client);
  void Close(const void* message, OID client);
  void Transfer(int32_t selector, const void* message, OID client);
  void Stat(const void* message);
  void Seek(const void* message, OID client);
  // Attaches the buffer a client names, unless it is already the one attached.
  FsStatus UseBuffer(OID client, ORegionHandle handle, uint32_t claimedSize);

  // One mapping per region, however many clients name it: the kernel maps a region once per
  // object, so detaching it for one client would pull it from under the others.
  struct Mapping {
    uint8_t* base = nullptr;
    uint32_t size = 0;  // as the kernel gives it
    int users = 0;
  };
  // Null when the region cannot be mapped read-write.
  const Mapping* AcquireMapping(ORegionHandle handle);
  void ReleaseMapping(ORegionHandle handle);

  std::unique_ptr<FileStore> store_;
  std::map<OID, TransferBuffer> buffers_;
  std::map<ORegionHandle, Mapping> mappings_;
  std::set<OID> toldForeignBuffer_;  // clients already told that a buffer was not theirs
};

extern FileSystemManager fileSystemManager;

// The entries of selectors 1 to 3, which carry both requests and, from the kernel, the
// lifecycle messages start, stop and destroy.
void FsOpenOrStartEntry(const void* message);
void FsCloseOrStopEntry(const void* message);
void FsReadOrDestroyEntry(const void* message);

}  // namespace zemra::sysobj
