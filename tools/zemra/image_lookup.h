// Where zemra finds an image it is given by name. The platform's own images (the system
// objects and the blinker) sit in the installed image folder, found from the running program
// (/proc/self/exe), or where this build made them. `zemra run NAME` takes NAME.so from, in
// order: beside zemra (its own folder, then the installed image folder, then this build's
// images), each folder of ZEMRA_IMAGE_PATH (colon-separated), the current folder. An IMAGE
// with a slash in it or ending in .so is a path and is taken as it is.
#pragma once

#include <string>

#include "host/base/program_dir.h"
#include "host/base/result.h"

namespace zemra::tool {

// The installed image folder beside the running zemra, or empty when this zemra runs from
// its build tree.
std::string InstalledImageDir();

// The path of a platform image by its name: the ZEMRA_IMAGE_DIR override, then the installed
// folder, then this build's; a name of neither is NAME.so.
std::string SystemImagePath(const std::string& name);

// The image an IMAGE argument names, or one line saying where it was looked for.
Result<std::string> FindImage(const std::string& image);

}  // namespace zemra::tool
