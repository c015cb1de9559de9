// Host services for the file system service under the test kit, in one process: the root
// folder handed over as the platform hands it (HeldDescriptor) and nothing else, so that the
// service's checks that need the kernel (region owners, object ends) stay out of the way of
// tests of its own logic. Linking it provides the process's ZemraLoaderHostServices().
#pragma once

namespace zemra::sysobj::testing {

// The descriptor HeldDescriptor answers from now on; -1 for none. The caller keeps it open.
void HandRootOver(int fd);

}  // namespace zemra::sysobj::testing
