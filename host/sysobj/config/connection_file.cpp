// Reads the connection file line by line; the first bad line ends the read with its error.
#include "host/sysobj/config/connection_file.h"

#include "host/sysobj/config/config_text.h"

namespace zemra::config {
namespace {

// What is wrong with the name, if anything; the caller names the file and the line.
Status CheckName(std::string_view name, const std::string& role) {
  // 127 characters pass and 128 fail. Length is tested first, so an overlong name is reported as
  // such even if it also holds a bad byte.
  if (name.size() > kMaxServiceNameLength) {
    return Error(role + " is " + std::to_string(name.size()) + " characters long; at most " +
                 std::to_string(kMaxServiceNameLength) + " fit");
  }
  const size_t bad = FindBadByte(name);
  if (bad != std::string_view::npos) {
    // The column counts from 1 within the name, not within the line: a bad byte at index 3 is
    // column 4.
    return Error(role + " holds a byte that is not printable ASCII at column " +
                 std::to_string(bad + 1));
  }
  return {};
}

// Reads words[0] and words[1] unchecked, so the caller must have made sure there are two words.
Status CheckConnection(const std::vector<std::string_view>& words,
                       const std::vector<Connection>& earlier, int number) {
  Status named = CheckName(words[0], "subject service name");
  // The second name is checked only if the first passed, so the leftmost fault is the one
  // reported.
  if (named.ok()) named = CheckName(words[1], "observer service name");
  if (!named.ok()) return named;
  const Connection connection{std::string(words[0]), std::string(words[1]), number};
  for (const Connection& other : earlier) {
    // Equality ignores the line but not the direction: "A B" given twice is refused, while "A B"
    // and "B A" are two connections.
    if (other == connection) {
      return Error("the same connection is already given on line " + std::to_string(other.line));
    }
  }
  return {};
}

// Expects three words, the first being the keyword. Only the service name must be unique: pinning
// it again fails even for the same object, but one object may hold several names.
Status CheckPin(const std::vector<std::string_view>& words, const std::vector<Pin>& earlier) {
  Status named = CheckName(words[1], "pinned service name");
  if (named.ok()) named = CheckName(words[2], "object name");
  if (!named.ok()) return named;
  for (const Pin& other : earlier) {
    if (other.name == words[1]) {
      return Error(other.name + " is already pinned on line " + std::to_string(other.line));
    }
  }
  return {};
}

}  // namespace

Result<ConnectionFile> ParseConnectionFile(std::string_view text, const std::string& fileName) {
  ConnectionFile file;
  // An empty message means no error so far, so every path that stops the read must set one.
  Error error{fileName, 0, {}};
  ForEachLine(text, [&](int number, std::string_view line) {
    const std::vector<std::string_view> words = LineWords(line);
    if (words.empty()) return true;
    error.line = number;
    // "pin A" has two words and is therefore a connection from "pin" to "A"; "pin A B" is a pin,
    // and "A B C" is an error.
    const bool pin = words.size() == 3 && words[0] == "pin";
    if (words.size() != 2 && !pin) {
      error.message = "expected SUBJECT OBSERVER or pin NAME OBJECT, found " +
                      std::to_string(words.size()) + (words.size() == 1 ? " word" : " words");
      return false;
    }
    const Status checked =
        pin ? CheckPin(words, file.pins) : CheckConnection(words, file.connections, number);
    if (!checked.ok()) {
      error.message = checked.error().message;
      return false;
    }
    if (pin) {
      // The words are views into text, so they are copied into strings that outlive it. Entries
      // are stored only after passing, which leaves later lines to be compared with accepted ones
      // alone.
      file.pins.push_back({std::string(words[1]), std::string(words[2]), number});
    } else {
      file.connections.push_back({std::string(words[0]), std::string(words[1]), number});
    }
    return true;
  });
  // The message decides, not the line, since error.line is also set for good lines. On error the
  // entries gathered so far are dropped.
  if (!error.message.empty()) return error;
  return file;
}

Result<ConnectionFile> ReadConnectionFile(const std::string& path) {
  const Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return Error(path, 0, "cannot read: " + text.error().message);
  return ParseConnectionFile(text.value(), path);
}

Result<std::vector<Connection>> ParseConnections(std::string_view text,
                                                 const std::string& fileName) {
  Result<ConnectionFile> file = ParseConnectionFile(text, fileName);
  if (!file.ok()) return file.error();
  return std::move(file.value().connections);
}

Result<std::vector<Connection>> LoadConnectionFile(const std::string& path) {
  Result<ConnectionFile> file = ReadConnectionFile(path);
  if (!file.ok()) return file.error();
  return std::move(file.value().connections);
}

// Built directly, without the parser's checks, so edited names must keep the format's rules by
// themselves.
ConnectionFile DefaultConnectionFile() {
  return {{Connection{kBlinkerSubjectService, kVirtualRobotObserverService, 0}},
          {Pin{kBlinkerSubjectService, kBlinkerObjectName, 0},
           Pin{kVirtualRobotObserverService, kVirtualRobotObjectName, 0}}};
}

std::vector<Connection> DefaultConnections() {
  return DefaultConnectionFile().connections;
}

}  // namespace zemra::config
