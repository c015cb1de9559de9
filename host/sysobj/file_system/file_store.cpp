/*
 * Maps client file requests onto host descriptors and turns host errors into service statuses. A
 * store begins with Open or Adopt, each giving it a root descriptor of its own. OpenFile and Stat
 * both reach paths through OpenBeneath, which resolves them from that descriptor. OpenFile records
 * the result in files_ under client and handle, and the later calls look it up there with Find, so
 * an unknown pair ends as kFsInvalid before the host is touched. The position of an open file is
 * kept by the kernel in the descriptor, not here.
 */
#include "host/sysobj/file_system/file_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra::sysobj {

// Takes a positive errno, so callers holding OpenBeneath's negative result must negate it first.
// Several host errors share one status, and an errno not listed becomes kFsIoError.
FsStatus StatusFromErrno(int error) {
  switch (error) {
    case 0:
      return kFsOk;
    case EACCES:
    case EPERM:
    case EXDEV:  // the path would leave the root
    case ELOOP:
      return kFsAccessDenied;
    case EEXIST:
      return kFsExists;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
      return kFsInvalid;
    case EISDIR:
      return kFsIsDirectory;
    case EMFILE:
    case ENFILE:
      return kFsTooManyOpen;
    case ENOENT:
      return kFsNotFound;
    case ENOMEDIUM:
      return kFsNoMedium;
    case ENOSPC:
    case EDQUOT:
      return kFsNoSpace;
    case ENOTDIR:
      return kFsNotDirectory;
    case ENOTSUP:
    case ENXIO:  // a FIFO without reader, a socket: not files the service serves
      return kFsNotSupported;
    case EROFS:
      return kFsReadOnly;
    case ETIMEDOUT:
      return kFsTimedOut;
    default:
      return kFsIoError;
  }
}

Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& root) {
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error("cannot create " + root + ": " + std::strerror(errno));
  }
  // O_PATH is enough because the descriptor serves only as the starting point for openat2; nothing
  // is read through it.
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + root + ": " + std::strerror(errno));
  return std::unique_ptr<FileStore>(new FileStore(fd));
}

Result<std::unique_ptr<FileStore>> FileStore::Adopt(int rootFd) {
  if (rootFd < 0) return Error("no root folder was handed over");
  struct stat st {};
  if (fstat(rootFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("the root handed over is not a folder");
  }
  // The store's destructor closes its root, so it needs a duplicate; the caller's descriptor stays
  // open and remains the caller's to close.
  int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("cannot keep the root: ") + std::strerror(errno));
  return std::unique_ptr<FileStore>(new FileStore(fd));
}

FileStore::~FileStore() {
  for (auto& [key, fd] : files_) close(fd);
  close(rootFd_);
}

int FileStore::OpenBeneath(const std::string& path, int flags, uint32_t mode) const {
  // An absolute path names a place inside the root.
  size_t start = path.find_first_not_of('/');
  // "//a/b" becomes "a/b", and a path of slashes alone becomes ".", the root itself. Without this,
  // RESOLVE_BENEATH would refuse every absolute path.
  std::string relative = start == std::string::npos ? "." : path.substr(start);
  open_how how{};
  // openat2 refuses flags that do not go with O_PATH.
  int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  how.flags = static_cast<uint64_t>(flags | extra);
  // openat2 fails with EINVAL when a mode is given without a creating flag, so the mode is dropped
  // unless O_CREAT is set.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how);
  // The negated errno lets a single int carry either a descriptor or the reason for failure.
  if (fd < 0) return -errno;
  return static_cast<int>(fd);
}

int FileStore::Find(uint32_t client, int32_t handle) const {
  auto it = files_.find({client, handle});
  return it == files_.end() ? -1 : it->second;
}

FileStore::OpenResult FileStore::OpenFile(uint32_t client, const std::string& path,
                                          uint32_t flags) {
  if (path.empty() || path.size() > kFsMaxPathLength) return {kFsInvalid, -1};
  int32_t perClient = 0;
  // The map sorts by client first and handles start at 0, so one client's entries form a single
  // run beginning here.
  for (auto it = files_.lower_bound({client, 0}); it != files_.end() && it->first.first == client;
       ++it) {
    ++perClient;
  }
  // Checked before the host open, so that a refused request neither creates nor truncates a file.
  if (perClient >= kFsMaxOpenPerClient) return {kFsTooManyOpen, -1};

  int hostFlags;
  switch (flags & kFsAccessMask) {
    case 0:
      hostFlags = O_RDONLY;
      break;
    case 1:
      hostFlags = O_WRONLY;
      break;
    case 2:
      hostFlags = O_RDWR;
      break;
    default:
      return {kFsInvalid, -1};
  }
  if ((flags & kFsAppend) != 0) hostFlags |= O_APPEND;
  if ((flags & kFsCreate) != 0) hostFlags |= O_CREAT;
  if ((flags & kFsTruncate) != 0) hostFlags |= O_TRUNC;
  if ((flags & kFsExclusive) != 0) hostFlags |= O_EXCL;

  // Not blocking: opening a FIFO would otherwise stop the service until a writer came.
  int fd = OpenBeneath(path, hostFlags | O_NONBLOCK, 0644);
  if (fd < 0) return {StatusFromErrno(-fd), -1};
  // Only regular files carry data; a directory opened for writing is refused by open itself.
  struct stat st {};
  FsStatus refused = kFsOk;
  if (fstat(fd, &st) != 0) {
    refused = StatusFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A directory opened read-only gets this far, since the host allows that open.
    refused = S_ISDIR(st.st_mode) ? kFsIsDirectory : kFsNotSupported;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refused = StatusFromErrno(errno);
  }
  if (refused != kFsOk) {
    close(fd);
    return {refused, -1};
  }
  // With 0, 1 and 3 taken, the new handle is 2. Fewer than kFsMaxOpenPerClient are open here, so
  // the search ends at 63 at the latest.
  int32_t handle = 0;
  while (files_.count({client, handle}) != 0) ++handle;
  files_[{client, handle}] = fd;
  return {kFsOk, handle};
}

FsStatus FileStore::Close(uint32_t client, int32_t handle) {
  int fd = Find(client, handle);
  if (fd < 0) return kFsInvalid;
  // The entry goes before close reports its result: Linux frees the descriptor even when close
  // fails with an I/O error, so keeping the number would leave a handle to a descriptor that may
  // be reused.
  files_.erase({client, handle});
  return close(fd) == 0 ? kFsOk : StatusFromErrno(errno);
}

FsCountResult FileStore::Read(uint32_t client, int32_t handle, std::span<uint8_t> into) {
  int fd = Find(client, handle);
  if (fd < 0) return {kFsInvalid, 0};
  size_t total = 0;
  while (total < into.size()) {
    ssize_t n = read(fd, into.data() + total, into.size() - total);
    if (n < 0 && errno == EINTR) continue;
    // Unlike Write, a failure partway through is reported at once, together with the count of
    // bytes already placed in the buffer.
    if (n < 0) return {StatusFromErrno(errno), static_cast<uint32_t>(total)};
    // End of file is no error: the client sees kFsOk with a short count, or 0 when it was already
    // at the end.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return {kFsOk, static_cast<uint32_t>(total)};
}

FsCountResult FileStore::Write(uint32_t client, int32_t handle, std::span<const uint8_t> from) {
  int fd = Find(client, handle);
  if (fd < 0) return {kFsInvalid, 0};
  size_t total = 0;
  while (total < from.size()) {
    ssize_t n = write(fd, from.data() + total, from.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes already written count; the error shows on the next write.
      if (total > 0) break;
      return {StatusFromErrno(errno), 0};
    }
    total += static_cast<size_t>(n);
  }
  return {kFsOk, static_cast<uint32_t>(total)};
}

FileStore::SeekResult FileStore::Seek(uint32_t client, int32_t handle, int64_t offset,
                                      int32_t whence) {
  int fd = Find(client, handle);
  if (fd < 0) return {kFsInvalid, 0};
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return {kFsInvalid, 0};
  // Remembered first because the limit can only be checked on the resulting position, when lseek
  // has already moved the file.
  off_t before = lseek(fd, 0, SEEK_CUR);
  off_t position = lseek(fd, offset, whence);
  if (position < 0) return {StatusFromErrno(errno), 0};
  // A refused seek must not move the file: the client would go on from a place it never heard of.
  if (position > kFsMaxPosition) {
    lseek(fd, before, SEEK_SET);
    return {kFsInvalid, 0};
  }
  return {kFsOk, position};
}

FsStatus FileStore::Stat(const std::string& path, FsStatInfo* info) {
  if (path.empty() || path.size() > kFsMaxPathLength) return kFsInvalid;
  // O_PATH looks the object up without opening it for data, so a FIFO cannot block here and
  // directories can be described too.
  int fd = OpenBeneath(path, O_PATH, 0);
  if (fd < 0) return StatusFromErrno(-fd);
  struct stat st {};
  int rc = fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  int error = errno;
  close(fd);
  if (rc != 0) return StatusFromErrno(error);
  // A size cut down to the reply's word would be a wrong size.
  if (st.st_size > static_cast<off_t>(UINT32_MAX)) return kFsInvalid;
  info->size = static_cast<uint32_t>(st.st_size);
  info->modifiedSeconds = static_cast<uint32_t>(st.st_mtim.tv_sec);
  info->isDirectory = S_ISDIR(st.st_mode);
  return kFsOk;
}

void FileStore::CloseAllOf(uint32_t client) {
  auto it = files_.lower_bound({client, 0});
  while (it != files_.end() && it->first.first == client) {
    close(it->second);
    // erase returns the next entry, which keeps the walk valid while entries disappear.
    it = files_.erase(it);
  }
}

}  // namespace zemra::sysobj
