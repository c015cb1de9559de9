/*
 * Turns the choices of a run into the list of images to load, and later opens the files that three
 * of the system objects serve. PrepareSystem fills a SystemSetup and returns the first error it
 * meets; HoldServedFiles then changes that same setup, finding its images by name and by their
 * system flag. Both must get the same SystemChoices, or the descriptors would not belong to what
 * was checked.
 */
#include "tools/zemra/system_setup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/sysobj/config/robot_description.h"

namespace zemra::tool {

namespace {

// The system objects, in the order they are loaded and started.
const char* const kSystemObjects[] = {
    "OServiceManager", "OObjectManager",    "OSystemLogger",
    "OPowerManager",   "FileSystemManager", "OVirtualRobot",
};

}  // namespace

bool IsSystemObject(const std::string& name) {
  return std::find(std::begin(kSystemObjects), std::end(kSystemObjects), name) !=
         std::end(kSystemObjects);
}

Result<SystemSetup> PrepareSystem(const SystemChoices& choices) {
  SystemSetup setup;
  config::RobotDescription robot = config::DefaultRobotDescription();
  if (!choices.robotFile.empty()) {
    auto loaded = config::LoadRobotDescription(choices.robotFile);
    if (!loaded.ok()) return loaded.error();
    robot = loaded.value();
  }
  setup.connections = config::DefaultConnectionFile();
  if (!choices.connectFile.empty()) {
    Result<config::ConnectionFile> loaded = config::ReadConnectionFile(choices.connectFile);
    if (!loaded.ok()) return loaded.error();
    setup.connections = std::move(loaded).value();
  }
  if (choices.fsRoot.empty()) return Error("--fs-root: an empty folder name");
  // User images are all looked up before any image is listed, and kept aside because the system
  // objects must come first in setup.images.
  std::vector<std::string> userImages;
  for (const std::string& image : choices.userImages) {
    Result<std::string> found = FindImage(image);
    if (!found.ok()) return found.error();
    userImages.push_back(found.value());
  }

  for (const char* name : kSystemObjects) {
    setup.images.push_back({SystemImagePath(name), name, true});
  }
  if (choices.userImages.empty()) {
    setup.images.push_back({SystemImagePath("lampPulser"), "lampPulser", false});
  } else {
    for (const std::string& image : userImages) setup.images.push_back({image, "", false});
  }
  setup.ledNames = robot.LedLocators();
  return setup;
}

Status HoldServedFiles(const SystemChoices& choices, SystemSetup* setup) {
  struct Served {
    const char* object;
    std::string path;
    int flags;
  };
  // O_DIRECTORY makes open fail when the root is not a folder; O_PATH gives a handle on the place
  // itself, without opening it for reading.
  const Served served[] = {
      {"FileSystemManager", choices.fsRoot, O_PATH | O_DIRECTORY},
      {"OServiceManager", choices.connectFile, O_RDONLY},
      {"OVirtualRobot", choices.robotFile, O_RDONLY},
  };
  for (const Served& row : served) {
    if (row.path.empty()) continue;  // the object's defaults
    for (kernel::ImageSpec& image : setup->images) {
      // The system flag keeps a user image from getting a descriptor through its name alone.
      if (!image.system || image.name != row.object) continue;
      UniqueFd fd(open(row.path.c_str(), row.flags | O_CLOEXEC));
      if (fd.get() < 0) return Error(row.path + ": " + std::strerror(errno));
      // The number is copied before the move below empties `fd`; setup->held then owns the
      // descriptor, so it must outlive the use of heldFd.
      image.heldFd = fd.get();
      setup->held.push_back(std::move(fd));
    }
  }
  return {};
}

}  // namespace zemra::tool
