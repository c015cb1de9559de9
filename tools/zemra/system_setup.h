// What a run of `zemra run` boots: the system objects in the order they start (the service
// manager first, the virtual robot last), then the user images, or the LED blinker when none
// is named. The files the system objects serve are checked here first, so that a bad file is
// one clear line before anything starts, and then opened here and handed to their objects as
// descriptors (ImageSpec::heldFd): the file system service's root folder, the service
// manager's connection file, the virtual robot's robot description. No object opens them by
// path.
#pragma once

#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/base/unique_fd.h"
#include "host/kernel/kernel.h"
#include "host/sysobj/config/connection_file.h"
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
  config::ConnectionFile connections;     // the connection file as read, or the default
  std::vector<UniqueFd> held;             // what images' heldFd name, kept for the run
};

// Whether `name` is one of the system objects that every run boots.
bool IsSystemObject(const std::string& name);

// The setup, with the connection file read once for everything in zemra that needs it; or an
// error (the run should end with status 2), whose Text() is the line to print.
Result<SystemSetup> PrepareSystem(const SystemChoices& choices);

// Opens what the system objects of the setup serve and hands it to their images. Called once
// the run's folders are made (the default root among them); an error ends the run with
// status 2.
Status HoldServedFiles(const SystemChoices& choices, SystemSetup* setup);

}  // namespace zemra::tool
