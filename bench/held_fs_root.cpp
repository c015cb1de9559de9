/*
 * Opens the folder and lends its descriptor to the matching system image, while ownership goes to
 * the caller.
 */
#include "bench/held_fs_root.h"

#include <fcntl.h>

#include <filesystem>

namespace zemra::bench {

UniqueFd HoldFsRoot(const std::string& folder, std::vector<kernel::ImageSpec>* images) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // O_PATH serves for lookups beneath the folder, not reading.
  UniqueFd root(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (kernel::ImageSpec& image : *images) {
    if (image.system && image.name == "FileSystemManager") image.heldFd = root.get();
  }
  return root;
}

}  // namespace zemra::bench
