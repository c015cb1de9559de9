#include "tools/zemra/system_setup.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "host/sysobj/config/connection_file.h"
#include "host/sysobj/config/robot_description.h"

namespace zemra::tool {

namespace {

// The system objects, in the order they are loaded and started.
const char* const kSystemObjects[] = {
    "OServiceManager", "OObjectManager",    "OSystemLogger",
    "OPowerManager",   "FileSystemManager", "OVirtualRobot",
};

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

Result<SystemSetup> PrepareSystem(const SystemChoices& choices) {
  SystemSetup setup;
  config::RobotDescription robot = config::DefaultRobotDescription();
  if (!choices.robotFile.empty()) {
    auto loaded = config::LoadRobotDescription(choices.robotFile);
    if (!loaded.ok()) return loaded.error();
    robot = loaded.value();
  }
  if (!choices.connectFile.empty()) {
    auto loaded = config::LoadConnectionFile(choices.connectFile);
    if (!loaded.ok()) return loaded.error();
  }
  if (choices.fsRoot.empty()) return Error("--fs-root: an empty folder name");
  std::vector<std::string> userImages;
  for (const std::string& image : choices.userImages) {
    Result<std::string> found = FindImage(image);
    if (!found.ok()) return found.error();
    userImages.push_back(found.value());
  }

  // The object hosts inherit these; paths are made absolute so that they mean the same
  // whatever folder an object works in.
  setenv("ZEMRA_CONNECT_FILE",
         choices.connectFile.empty() ? "" : Absolute(choices.connectFile).c_str(), 1);
  setenv("ZEMRA_ROBOT_FILE", choices.robotFile.empty() ? "" : Absolute(choices.robotFile).c_str(),
         1);
  setenv("ZEMRA_FS_ROOT", Absolute(choices.fsRoot).c_str(), 1);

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

}  // namespace zemra::tool
