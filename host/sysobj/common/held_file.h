// The configuration file that zemra opened for a system object and handed to its object host
// (host services' HeldDescriptor): the object reads it through the descriptor, so that the
// seal need not let it open any path.
#pragma once

#include <optional>
#include <string>

#include "host/base/result.h"

namespace zemra::sysobj {

struct HeldFile {
  std::string name;  // the path the host knows the file by, for lines about it
  std::string text;
};

// Nothing when the object was given no file (it keeps its defaults); an error naming the file
// when it cannot be read.
Result<std::optional<HeldFile>> ReadHeldFile();

// The descriptor handed to this object, or -1 when there is none (or no host services).
int HeldDescriptor();

}  // namespace zemra::sysobj
