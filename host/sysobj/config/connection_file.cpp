// Reads the connection file line by line; the first bad line ends the read with its error.
#include "host/sysobj/config/connection_file.h"

#include "host/sysobj/config/config_text.h"

namespace zemra::config {
namespace {

// What is wrong with the name, if anything; the caller names the file and the line.
Status CheckServiceName(std::string_view name, const char* role) {
  if (name.size() > kMaxServiceNameLength) {
    return Error(std::string(role) + " service name is " + std::to_string(name.size()) +
                 " characters long; at most " + std::to_string(kMaxServiceNameLength) + " fit");
  }
  const size_t bad = FindBadByte(name);
  if (bad != std::string_view::npos) {
    return Error(std::string(role) +
                 " service name holds a byte that is not printable ASCII at column " +
                 std::to_string(bad + 1));
  }
  return {};
}

}  // namespace

Result<std::vector<Connection>> ParseConnections(std::string_view text,
                                                 const std::string& fileName) {
  std::vector<Connection> connections;
  Error error{fileName, 0, {}};
  ForEachLine(text, [&](int number, std::string_view line) {
    const std::vector<std::string_view> words = LineWords(line);
    if (words.empty()) return true;
    error.line = number;
    if (words.size() != 2) {
      error.message = "expected SUBJECT OBSERVER, found " + std::to_string(words.size()) +
                      (words.size() == 1 ? " word" : " words");
      return false;
    }
    Status named = CheckServiceName(words[0], "subject");
    if (named.ok()) named = CheckServiceName(words[1], "observer");
    if (!named.ok()) {
      error.message = named.error().message;
      return false;
    }
    Connection connection{std::string(words[0]), std::string(words[1]), number};
    for (const Connection& earlier : connections) {
      if (earlier == connection) {
        error.message =
            "the same connection is already given on line " + std::to_string(earlier.line);
        return false;
      }
    }
    connections.push_back(std::move(connection));
    return true;
  });
  if (!error.message.empty()) return error;
  return connections;
}

Result<std::vector<Connection>> LoadConnectionFile(const std::string& path) {
  const Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return Error(path, 0, "cannot read: " + text.error().message);
  return ParseConnections(text.value(), path);
}

std::vector<Connection> DefaultConnections() {
  return {Connection{kBlinkerSubjectService, kVirtualRobotObserverService, 0}};
}

}  // namespace zemra::config
