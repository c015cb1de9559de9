// Sealed memfds and their mappings.
#include "host/link/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zemra::link {
namespace {

constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Reads errno, so it must run before any other call that may change it, close included.
Error SystemError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

Result<uint8_t*> MapShared(int fd, size_t size, int protection = PROT_READ | PROT_WRITE) {
  void* data = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return SystemError("mmap");
  return static_cast<uint8_t*>(data);
}

// A file another process made: its size sealed, and of the size expected.
Status CheckSealedSize(int fd, size_t size) {
  const int seals = fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS fails on a descriptor that takes no seals, such as a plain file on disk, so that
  // is refused here as well.
  if (seals < 0 || (seals & kSizeSeals) != kSizeSeals) {
    return Error("shared memory whose size is not sealed");
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != size) {
    return Error("shared memory of " + std::to_string(status.st_size) + " bytes, not " +
                 std::to_string(size));
  }
  return {};
}

}  // namespace

Result<SharedMemory> SharedMemory::Create(const char* name, size_t size) {
  // Without MFD_ALLOW_SEALING a memfd starts with F_SEAL_SEAL set, and adding the size seals below
  // would fail.
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return SystemError("memfd_create");
  // The size is set first, as F_SEAL_GROW would refuse it afterwards. F_SEAL_SEAL then keeps
  // anyone from adding a seal later, such as one against writing.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, kSizeSeals | F_SEAL_SEAL) != 0) {
    Error error = SystemError("sealing shared memory");
    close(fd);
    return error;
  }
  Result<uint8_t*> data = MapShared(fd, size);
  if (!data.ok()) {
    close(fd);
    return data.error();
  }
  return SharedMemory(fd, data.value(), size);
}

Result<SharedMemory> SharedMemory::Map(int fd, size_t size) {
  if (Status checked = CheckSealedSize(fd, size); !checked.ok()) return checked.error();
  // A descriptor of its own, so the destructor can close it without touching the caller's.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return SystemError("dup");
  Result<uint8_t*> data = MapShared(own, size);
  if (!data.ok()) {
    close(own);
    return data.error();
  }
  return SharedMemory(own, data.value(), size);
}

// Writing through data() of the result faults, although its type allows it. The mapping stays
// valid when the caller closes `fd`.
Result<SharedMemory> SharedMemory::MapReadOnly(int fd, size_t size) {
  if (Status checked = CheckSealedSize(fd, size); !checked.ok()) return checked.error();
  Result<uint8_t*> data = MapShared(fd, size, PROT_READ);
  if (!data.ok()) return data.error();
  return SharedMemory(-1, data.value(), size);
}

// Opening through /proc makes a new open file with its own access mode; a dup would share the mode
// of `fd` and stay writable.
int ReopenReadOnly(int fd) {
  if (fd < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

SharedMemory::~SharedMemory() {
  Release();
}

// The source is left with no mapping and a descriptor of -1, so its destructor releases nothing.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  // Without this check a move onto itself would unmap the memory it is meant to keep.
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedMemory::CloseFd() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Leaves size_ as it was: the destructor needs it no more, and the move assignment sets it next.
void SharedMemory::Release() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

}  // namespace zemra::link
