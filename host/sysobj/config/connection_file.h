// The connection file: which observer the service manager joins with which subject.
//
// Format, one connection a line:
//     SUBJECT OBSERVER
// two service names separated by spaces or tabs. `#` starts a comment that runs to the line's
// end; blank lines are ignored. A service name is printable ASCII without spaces, at most
// kMaxServiceNameLength characters (it must fit a registration's 128-byte name field with its
// terminator). A line with one word or more than two, a name too long or holding other bytes,
// or a pair already given is an error naming the file and the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace zemra::config {

inline constexpr size_t kMaxServiceNameLength = 127;

// The blinker's subject and the virtual robot's observer: the pair of the default connection.
inline constexpr const char kBlinkerSubjectService[] = "LampPulser.Blink.OCommandVectorData.S";
inline constexpr const char kVirtualRobotObserverService[] = "OVirtualRobot.CommandVector.O";

struct Connection {
  std::string subject;
  std::string observer;
  int line = 0;  // where the file gave it; 0 for the default

  bool operator==(const Connection& other) const {
    return subject == other.subject && observer == other.observer;
  }
};

// fileName only labels errors.
Result<std::vector<Connection>> ParseConnections(std::string_view text,
                                                 const std::string& fileName);
Result<std::vector<Connection>> LoadConnectionFile(const std::string& path);

// What runs when no connection file is given: the blinker's subject to the virtual robot.
std::vector<Connection> DefaultConnections();

}  // namespace zemra::config
