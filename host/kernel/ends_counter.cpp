// The page is a sealed-size memory file: an object host can map it but not grow or shrink it.
#include "host/kernel/ends_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace zemra::kernel {

EndsCounter::EndsCounter() {
  const int fd = memfd_create("zemra-ends", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return;
  void* base = MAP_FAILED;
  if (ftruncate(fd, link::kEndsPageBytes) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    base = mmap(nullptr, link::kEndsPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (base == MAP_FAILED) {
    close(fd);
    return;
  }
  fd_ = fd;
  page_ = static_cast<link::EndsPage*>(base);
}

EndsCounter::~EndsCounter() {
  if (page_ != nullptr) munmap(page_, link::kEndsPageBytes);
  if (fd_ >= 0) close(fd_);
}

void EndsCounter::Bump() {
  if (page_ != nullptr) __atomic_add_fetch(&page_->ends, 1, __ATOMIC_RELEASE);
}

int EndsCounter::ReadOnlyFd() const {
  if (fd_ < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace zemra::kernel
