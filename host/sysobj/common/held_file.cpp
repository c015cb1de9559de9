/*
 * Gets a system object its configuration from a descriptor the host already opened. ReadHeldFile
 * asks HeldDescriptor for it, and a missing one gives an empty optional, not an error. The name is
 * settled before the read, so that a failure can cite it.
 */
#include "host/sysobj/common/held_file.h"

#include <unistd.h>

#include "host/link/host_services.h"
#include "host/sysobj/config/config_text.h"

namespace zemra::sysobj {

int HeldDescriptor() {
  const ZemraHostServices* services = HostServices();
  int32_t fd = -1;
  if (services == nullptr || services->HeldDescriptor == nullptr ||
      services->HeldDescriptor(&fd) != 0) {
    return -1;
  }
  return fd;
}

Result<std::optional<HeldFile>> ReadHeldFile() {
  const int fd = HeldDescriptor();
  if (fd < 0) return std::optional<HeldFile>();
  HeldFile file;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the returned length bounds the string.
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  file.name = length > 0 ? std::string(path, static_cast<size_t>(length)) : link;
  Result<std::string> text = config::ReadWholeFile(fd);
  if (!text.ok()) return Error(file.name, 0, "cannot read: " + text.error().message);
  file.text = std::move(text.value());
  return std::optional<HeldFile>(std::move(file));
}

}  // namespace zemra::sysobj
