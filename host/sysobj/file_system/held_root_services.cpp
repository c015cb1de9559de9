/*
 * Answers the request for host services with a table whose HeldDescriptor entry gives out the
 * descriptor that a test has set.
 */
#include "host/sysobj/file_system/held_root_services.h"

#include "host/link/host_services.h"

namespace zemra::sysobj::testing {

namespace {

int heldRoot = -1;

int32_t HeldDescriptor(int32_t* fd) {
  // A negative value means that none is held, and *fd is left untouched.
  if (heldRoot < 0) return kKernelNotFound;
  *fd = heldRoot;
  return kKernelOk;
}

const ZemraHostServices kServices = [] {
  ZemraHostServices services{};
  services.HeldDescriptor = &HeldDescriptor;
  return services;
}();

}  // namespace

void HandRootOver(int fd) {
  heldRoot = fd;
}

}  // namespace zemra::sysobj::testing

extern "C" const ZemraHostServices* ZemraLoaderHostServices() {
  return &zemra::sysobj::testing::kServices;
}
