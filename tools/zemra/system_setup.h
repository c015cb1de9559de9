// What a run of `zemra run` boots: the system objects in the order they start (the service
// manager first, the virtual robot last), then the user images, or the LED blinker when none
// is named. The system objects read their settings from the environment that their object
// hosts inherit (ZEMRA_CONNECT_FILE, ZEMRA_ROBOT_FILE, ZEMRA_FS_ROOT); the files are checked
// here first, so that a bad file is one clear line before anything starts.
#pragma once

#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/kernel/kernel.h"
#include "tools/zemra/image_lookup.h"

namespace zemra::tool {

struct SystemChoices {
  std::vector<std::string> userImages;  // paths or names (FindImage); empty: the blinker
  std::string connectFile;              // empty: the default connection
  std::string robotFile;                // empty: the six head LEDs
  std::string fsRoot = "zemra-fs";      // the file system service's root folder
};

struct SystemSetup {
  std::vector<kernel::ImageSpec> images;  // in load order
  std::vector<std::string> ledNames;      // the robot's LED locators, by LED index
};

// The setup, with the environment for the object hosts set; or an error (the run should end
// with status 2), whose Text() is the line to print.
Result<SystemSetup> PrepareSystem(const SystemChoices& choices);

}  // namespace zemra::tool
