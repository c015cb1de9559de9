#include "libc_binding/io_binding.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "libc_binding/file_error.h"
#include "libc_binding/open_flags.h"
#include "runtime/kernel.h"

namespace {

constexpr mode_t kAllPermissions = 0777;
constexpr blksize_t kFileBlockSize = 8192;
constexpr blksize_t kConsoleBlockSize = 1024;

bool IsConsole(int fd) {
  return fd >= 0 && fd < kFirstFileDescriptor;
}

int32_t HandleOf(int fd) {
  return fd - kFirstFileDescriptor;
}

int Fail(int code) {
  errno = code;
  return -1;
}

void FillFileRecord(const OFileInfo& info, struct stat* record) {
  record->st_dev = 0;
  record->st_mode = (info.isDirectory != 0 ? S_IFDIR : S_IFREG) | kAllPermissions;
  record->st_size = info.size;
  record->st_blksize = kFileBlockSize;
  record->st_blocks = (static_cast<blkcnt_t>(info.size) + 511) / 512;
}

}  // namespace

int IoBinding::FailFromClient() {
  return Fail(FileErrorToErrno(client_.LastError()));
}

// Negative descriptors are refused everywhere: a failed open's -1 must not reach the console.
ssize_t IoBinding::Write(int fd, const void* buffer, size_t count) {
  if (fd < 0) return Fail(EBADF);
  if (IsConsole(fd)) {
    // The kernel's result is a signed count: ask for no more than it can report.
    uint32_t n = count > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(count);
    int32_t written = ConsoleWrite(buffer, n);
    // A negative result is a kernel error code, not a count: the C library expects -1.
    if (written < 0) return Fail(EIO);
    return written;
  }
  int64_t written = client_.Write(HandleOf(fd), buffer, count);
  if (written < 0) return FailFromClient();
  return static_cast<ssize_t>(written);
}

ssize_t IoBinding::Read(int fd, void* buffer, size_t count) {
  if (fd < 0) return Fail(EBADF);
  if (IsConsole(fd)) {
    // A one-byte read into an empty or missing buffer would write where it must not.
    if (count == 0) return 0;
    if (buffer == nullptr) return Fail(EINVAL);
    return console_.ReadByte(static_cast<char*>(buffer));
  }
  int64_t got = client_.Read(HandleOf(fd), buffer, count);
  if (got < 0) return FailFromClient();
  return static_cast<ssize_t>(got);
}

int IoBinding::Open(const char* path, int flags, mode_t) {
  int32_t handle = client_.Open(path, TranslateOpenFlags(flags));
  if (handle < 0) return FailFromClient();
  // A handle that no descriptor can stand for is as useless as a negative one.
  if (handle > INT_MAX - kFirstFileDescriptor)
    return Fail(FileErrorToErrno(kFileErrorNegativeOpenHandle));
  if (handle < kFileNameEntries) {
    std::strncpy(fileNames[handle], path, kFilePathBytes - 1);
    fileNames[handle][kFilePathBytes - 1] = '\0';
  }
  return handle + kFirstFileDescriptor;
}

int IoBinding::Close(int fd) {
  if (fd < 0) return Fail(EBADF);
  if (IsConsole(fd)) return 0;
  int32_t handle = HandleOf(fd);
  // The name goes only once the service has closed the file: after a failed Close the file
  // may still be open there, so the descriptor stays valid and a later close tries again.
  if (client_.Close(handle) < 0) return FailFromClient();
  if (handle < kFileNameEntries) fileNames[handle][0] = '\0';
  return 0;
}

off_t IoBinding::Lseek(int fd, off_t offset, int whence) {
  if (fd < 0) return Fail(EBADF);
  if (IsConsole(fd)) return 0;
  int64_t position = client_.Seek(HandleOf(fd), offset, whence);
  if (position < 0) return FailFromClient();
  return static_cast<off_t>(position);
}

int IoBinding::Fstat(int fd, struct stat* record) {
  if (fd < 0) return Fail(EBADF);
  if (IsConsole(fd)) {
    if (record == nullptr) return Fail(EINVAL);
    record->st_dev = 0;
    record->st_mode = S_IFCHR;
    record->st_blksize = kConsoleBlockSize;
    return 0;
  }
  int32_t handle = HandleOf(fd);
  if (handle >= kFileNameEntries || fileNames[handle][0] == '\0') return Fail(EBADF);
  return Stat(fileNames[handle], record);
}

int IoBinding::Stat(const char* path, struct stat* record) {
  OFileInfo info;
  if (client_.Stat(path, &info) < 0) return FailFromClient();
  if (record != nullptr) FillFileRecord(info, record);
  return 0;
}

int IoBinding::Isatty(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  return IsConsole(fd) ? 1 : 0;
}

const char* IoBinding::FileName(int32_t handle) const {
  if (handle < 0 || handle >= kFileNameEntries) return nullptr;
  return fileNames[handle];
}

IoBinding& ImageIo() {
  static IoBinding binding(FileSystemClient());
  return binding;
}
