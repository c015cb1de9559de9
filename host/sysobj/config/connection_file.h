// The connection file: which observer the service manager joins with which subject, and which
// object alone may register a service name.
//
// Format, one entry a line:
//     SUBJECT OBSERVER
//     pin NAME OBJECT
// The first form is a connection: two service names separated by spaces or tabs. The second
// pins a service name to the object (by its name, as the kernel names objects) that alone may
// register it; the word `pin` begins a pin only on a line of three words, so that "pin" stays a
// service name like any other in a connection. `#` starts a comment that runs to the line's
// end; blank lines are ignored. A service name is printable ASCII without spaces, at most
// kMaxServiceNameLength characters (it must fit a registration's 128-byte name field with its
// terminator); an object name follows the same rule. A line of another shape, a name too long
// or holding other bytes, a pair already given or a name pinned twice is an error naming the
// file and the line.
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
// The objects that own those names in a run: the names `zemra run` gives the blinker's and the
// virtual robot's images.
inline constexpr const char kBlinkerObjectName[] = "lampPulser";
inline constexpr const char kVirtualRobotObjectName[] = "OVirtualRobot";

struct Connection {
  std::string subject;
  std::string observer;
  int line = 0;  // where the file gave it; 0 for the default

  bool operator==(const Connection& other) const {
    return subject == other.subject && observer == other.observer;
  }
};

struct Pin {
  std::string name;    // the service name
  std::string object;  // the one object that may register it
  int line = 0;        // where the file gave it; 0 for the default

  bool operator==(const Pin& other) const { return name == other.name && object == other.object; }
};

struct ConnectionFile {
  std::vector<Connection> connections;
  std::vector<Pin> pins;
};

// fileName only labels errors.
Result<ConnectionFile> ParseConnectionFile(std::string_view text, const std::string& fileName);
Result<ConnectionFile> ReadConnectionFile(const std::string& path);
// The same, for callers that want the connections only (the pins are checked all the same).
Result<std::vector<Connection>> ParseConnections(std::string_view text,
                                                 const std::string& fileName);
Result<std::vector<Connection>> LoadConnectionFile(const std::string& path);

// What runs when no connection file is given: the blinker's subject to the virtual robot, each
// name pinned to its object, so that no image loaded before them can take either.
ConnectionFile DefaultConnectionFile();
std::vector<Connection> DefaultConnections();

}  // namespace zemra::config
