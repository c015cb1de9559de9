// IoBinding: the logic behind the C library's eight low-level I/O entry points, under names of
// its own so that host programs and tests can call it without replacing their C library.
// Descriptors 0 to 2 are the console (the kernel's console traps); a descriptor d of 3 or more
// is the file handle d - 3 of the file system service, reached through an OFileSystemClient.
// Failures return -1 and set errno, as the C library does. One thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libc_binding/console_input.h"
#include "libc_binding/file_requests.h"
#include "libc_binding/file_system_client.h"

inline constexpr int32_t kFileNameEntries = 32;
inline constexpr int kFirstFileDescriptor = 3;

class IoBinding {
 public:
  // REQUIRES: client outlives the binding.
  explicit IoBinding(OFileSystemClient& client) : client_(client) {}
  IoBinding(const IoBinding&) = delete;
  IoBinding& operator=(const IoBinding&) = delete;

  // On the console a kernel error code becomes -1 with errno EIO.
  ssize_t Write(int fd, const void* buffer, size_t count);
  // The console hands out at most one byte per call.
  ssize_t Read(int fd, void* buffer, size_t count);
  // The creation mode is not used by the service.
  int Open(const char* path, int flags, mode_t mode);
  // A close the service did not confirm returns -1 and leaves the descriptor open (its name
  // kept), so that it can be closed again.
  int Close(int fd);
  off_t Lseek(int fd, off_t offset, int whence);
  int Fstat(int fd, struct stat* record);
  int Stat(const char* path, struct stat* record);
  int Isatty(int fd);

  // The path a handle was opened under ("" when closed), or null for a handle without entry.
  const char* FileName(int32_t handle) const;
  OFileSystemClient& Client() { return client_; }

 private:
  int FailFromClient();

  OFileSystemClient& client_;
  char fileNames[kFileNameEntries][kFilePathBytes] = {};
  ConsoleInput console_;
};

// The image's binding over FileSystemClient(); the C entry points use it.
IoBinding& ImageIo();
