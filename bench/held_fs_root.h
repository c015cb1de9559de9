// The benchmarks' and the soak's runs of the whole system: the file system service serves
// the folder it is handed, as `zemra run --fs-root` holds it for the object.
#pragma once

#include <string>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/kernel/kernel.h"

namespace zemra::bench {

// Makes `folder` and hands it to the file system service among `images`; the descriptor
// must outlive the loads.
UniqueFd HoldFsRoot(const std::string& folder, std::vector<kernel::ImageSpec>* images);

}  // namespace zemra::bench
