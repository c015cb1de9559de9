// FileStore: the files of the file system service, confined to one root folder of the host.
// Every path is resolved by the kernel beneath the root (openat2 with RESOLVE_BENEATH): a path
// that leaves it, by "..", by a symbolic link or by a magic link, is refused; an absolute path
// is taken inside the root. Only regular files open; a FIFO, socket or device is refused
// without the service waiting on it. Handles are small numbers counted per client (the
// lowest free one of that client); a client can use and close only its own.
//
// Results carry the service's status codes (kFs*), which clients turn into errno values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "host/base/result.h"

namespace zemra::sysobj {

// Status codes of the service's replies.
enum FsStatus : int32_t {
  kFsOk = 0,
  kFsAccessDenied = 1,
  kFsExists = 6,
  kFsInvalid = 10,
  kFsIsDirectory = 12,
  kFsTooManyOpen = 14,
  kFsNotFound = 16,
  kFsNoMedium = 17,
  kFsNoSpace = 18,
  kFsNotDirectory = 19,
  kFsNotSupported = 21,
  kFsReadOnly = 26,
  kFsTimedOut = 28,
  kFsIoError = 5,
};

// Open flags as clients send them.
inline constexpr uint32_t kFsAccessMask = 0x3;
inline constexpr uint32_t kFsAppend = 0x8;
inline constexpr uint32_t kFsCreate = 0x100;
inline constexpr uint32_t kFsTruncate = 0x200;
inline constexpr uint32_t kFsExclusive = 0x400;

inline constexpr int32_t kFsMaxOpenPerClient = 64;
inline constexpr uint32_t kFsMaxPathLength = 127;
// Positions travel in a signed word of the reply; a seek beyond is refused.
inline constexpr int64_t kFsMaxPosition = INT32_MAX;

// The status for a host errno value.
FsStatus StatusFromErrno(int error);

struct FsCountResult {
  FsStatus status;
  uint32_t count;
};

struct FsStatInfo {
  uint32_t size;
  uint32_t modifiedSeconds;  // the further word of a stat reply
  bool isDirectory;
};

class FileStore {
 public:
  // Opens (and creates when missing) the root folder, or says why it cannot be had.
  static Result<std::unique_ptr<FileStore>> Open(const std::string& root);
  // Works beneath the folder of a descriptor the caller keeps (a copy is taken), or says why
  // it cannot: -1, or no folder.
  static Result<std::unique_ptr<FileStore>> Adopt(int rootFd);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  struct OpenResult {
    FsStatus status;
    int32_t handle;  // -1 unless status is kFsOk
  };
  OpenResult OpenFile(uint32_t client, const std::string& path, uint32_t flags);
  FsStatus Close(uint32_t client, int32_t handle);
  // Reads at most into.size() bytes at the handle's position.
  FsCountResult Read(uint32_t client, int32_t handle, std::span<uint8_t> into);
  FsCountResult Write(uint32_t client, int32_t handle, std::span<const uint8_t> from);
  struct SeekResult {
    FsStatus status;
    int64_t position;
  };
  // A position beyond kFsMaxPosition is refused and the position stays where it was.
  SeekResult Seek(uint32_t client, int32_t handle, int64_t offset, int32_t whence);
  // A size that does not fit 32 bits is refused with kFsInvalid.
  FsStatus Stat(const std::string& path, FsStatInfo* info);
  // Closes every handle of a client (it ended).
  void CloseAllOf(uint32_t client);

  int OpenCount() const { return static_cast<int>(files_.size()); }

 private:
  explicit FileStore(int rootFd) : rootFd_(rootFd) {}
  // A descriptor of path beneath the root, or -errno.
  int OpenBeneath(const std::string& path, int flags, uint32_t mode) const;
  int Find(uint32_t client, int32_t handle) const;

  // (client, handle) -> descriptor. Each client numbers its handles from 0 on its own, so
  // that one client's open files never push another's numbers up.
  using FileKey = std::pair<uint32_t, int32_t>;
  int rootFd_;
  std::map<FileKey, int> files_;
};

}  // namespace zemra::sysobj
