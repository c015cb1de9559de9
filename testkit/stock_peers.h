// Stock peers: the system logger, virtual robot, service manager and power manager as an image
// under test meets them through the scripted kernel. Each answers the requests the image's
// proxies make, decoded with the proxies' own layouts, and keeps them decoded, so that a test
// reads "the logger received this line", never bytes at an offset.
//
// Install() after ScriptedKernel::Reset(): it makes the peer's name resolve to its OID and
// takes the requests to that OID. A peer's record lives as long as the kernel's handler or the
// peer, whichever is longer, so a peer may be a fixture's member.
//
// A peer is stricter than the real object: a request of the wrong size or type word, or a text
// field without its terminator, is kept in Malformed() and answered StatusWrongMessage; a
// request on a selector the peer does not decode is kept there too and answered
// StatusUnknownCommand. A test that wants no such request says so with Malformed().empty().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/entry_address.h"
#include "runtime/status.h"
#include "runtime/types.h"

namespace testkit {

inline constexpr OID kStockLoggerOID = 0x3000;
inline constexpr OID kStockVirtualRobotOID = 0x3100;
inline constexpr OID kStockServiceManagerOID = 0x3200;
inline constexpr OID kStockPowerManagerOID = 0x3300;

// A request a peer did not take, as it came.
struct MalformedRequest {
  int32_t selector;
  std::vector<uint8_t> bytes;
};

// "OSystemLogger": every well-formed log message is a line; answered {2, 0}.
class StockLogger {
 public:
  struct Line {
    OID sender;  // the sender field of the message
    int32_t priority;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  explicit StockLogger(OID oid = kStockLoggerOID);
  void Install();
  OID Oid() const { return oid_; }

  const std::vector<Line>& Lines() const { return state_->lines; }
  // The lines' texts alone, in order.
  std::vector<std::string> Texts() const;
  const std::vector<MalformedRequest>& Malformed() const { return state_->malformed; }

 private:
  struct State {
    std::vector<Line> lines;
    std::vector<MalformedRequest> malformed;
  };
  OID oid_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "OVirtualRobot": knows a list of locators; the one at index i opens with the primitive ID
// firstId + i. Another locator is answered StatusInvalidArgument and ID -1, as the real robot
// answers it. Close requests are answered {2, 0} for an ID it gave out, else
// {2, StatusInvalidArgument}.
class StockVirtualRobot {
 public:
  explicit StockVirtualRobot(std::vector<std::string> locators, int32_t firstId = 100,
                             OID oid = kStockVirtualRobotOID);
  void Install();
  OID Oid() const { return oid_; }

  // Every open of this locator is answered with status and ID -1.
  void Refuse(const std::string& locator, OStatus status) { state_->refused[locator] = status; }
  // The ID a known locator opens with, else -1.
  int32_t IdOf(const std::string& locator) const;

  // The locator of every open request, answered or refused, in order.
  const std::vector<std::string>& OpenRequests() const { return state_->opened; }
  const std::vector<int32_t>& CloseRequests() const { return state_->closed; }
  const std::vector<MalformedRequest>& Malformed() const { return state_->malformed; }

 private:
  struct State {
    std::vector<std::string> locators;
    int32_t firstId;
    std::map<std::string, OStatus> refused;
    std::vector<std::string> opened;
    std::vector<int32_t> closed;
    std::vector<MalformedRequest> malformed;
  };
  OID oid_;
  std::shared_ptr<State> state_;
};

// "OServiceManager": keeps registrations, clean-ups, connect and disconnect requests; answers
// {2, 0} unless a name is refused.
class StockServiceManager {
 public:
  struct Registration {
    OEntryAddress entry;
    std::string name;
    bool operator==(const Registration&) const = default;
  };

  explicit StockServiceManager(OID oid = kStockServiceManagerOID);
  void Install();
  OID Oid() const { return oid_; }

  // Registrations under this name are answered with status (and still kept).
  void Refuse(const std::string& name, OStatus status) { state_->refused[name] = status; }

  const std::vector<Registration>& Registrations() const { return state_->registrations; }
  // The OID named by each clean-up request.
  const std::vector<OID>& CleanUps() const { return state_->cleanUps; }
  int ConnectRequests() const { return state_->connects; }
  int DisconnectRequests() const { return state_->disconnects; }
  const std::vector<MalformedRequest>& Malformed() const { return state_->malformed; }

 private:
  struct State {
    std::map<std::string, OStatus> refused;
    std::vector<Registration> registrations;
    std::vector<OID> cleanUps;
    int connects = 0;
    int disconnects = 0;
    std::vector<MalformedRequest> malformed;
  };
  OID oid_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "OPowerManager": keeps the value of every switch request (its padding must be zero) and
// answers {2, SwitchAnswer()}.
class StockPowerManager {
 public:
  explicit StockPowerManager(OID oid = kStockPowerManagerOID);
  void Install();
  OID Oid() const { return oid_; }

  void SetSwitchAnswer(OStatus status) { state_->answer = status; }
  const std::vector<uint8_t>& Switches() const { return state_->switches; }
  const std::vector<MalformedRequest>& Malformed() const { return state_->malformed; }

 private:
  struct State {
    OStatus answer = StatusOk;
    std::vector<uint8_t> switches;
    std::vector<MalformedRequest> malformed;
  };
  OID oid_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// For the messages of failed expectations.
std::ostream& operator<<(std::ostream& os, const StockLogger::Line& line);
std::ostream& operator<<(std::ostream& os, const StockServiceManager::Registration& r);

}  // namespace testkit
