// The virtual robot system object ("OVirtualRobot"). It opens primitives by locator from the
// robot description (the file zemra handed over opened, else the six head LEDs), takes
// command vectors through an observer registered under kVirtualRobotObserverService, checks
// each against its region and the vector layout before reading a frame, and plays their LED
// frames on the frame tick, publishing every LED change to the views: the frames of the vector
// that plays all at once, each to show at its tick, so that it wakes only where a vector ends
// (the kernel shows them on time, in virtual time as in real time). Records that name no
// primitive are skipped (see command_vector_check.h) and said once per vector source.
//
// Flow control: it asks its subjects for the next vector (a ready signal, one vector per ask)
// while it holds fewer than kMaxHeldVectors with those asked for, taking its subjects in turn,
// and gives each vector back once it has been played. It never holds more than
// kMaxHeldVectors: a notify from a subject it has not asked, a vector beyond the two, and a
// vector of more than kMaxCommandRecords records are refused and given back at once (with
// the next ask of that subject when there is room for one, else with a not-ready signal, which
// also tells the subject to wait for the next ask), and their regions are unmapped then
// unless a held vector lies in them. Each kind of refusal is said once per subject; a
// malformed vector is said each time.
//
// Requests: 4 open primitive (answered 12 bytes {1025, status, primitive ID}); 5 close
// primitive and 9 data request (answered, 9 with StatusUnknownCommand: this robot keeps no
// primitive data); 6, 7, 8 and 10 are one-way requests this robot does not act on (each is
// reported in one line).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "comm/observer.h"
#include "host/sysobj/config/robot_description.h"
#include "host/sysobj/virtual_robot/led_player.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/object.h"

class RCRegion;

namespace zemra::sysobj {

inline constexpr int32_t kRobotOpenSelector = OVirtualRobotProxy::kOpenPrimitiveSelector;
inline constexpr int32_t kRobotCloseSelector = OVirtualRobotProxy::kClosePrimitiveSelector;
inline constexpr int32_t kRobotDataCallSelector = OVirtualRobotProxy::kDataCallSelector;
inline constexpr int32_t kRobotConnectSelector = 11;
inline constexpr int32_t kRobotNotifySelector = 12;
inline constexpr int32_t kRobotTickSelector = 13;
inline constexpr size_t kMaxHeldVectors = 2;

class VirtualRobot : public OObject {
 public:
  VirtualRobot();

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  void OpenPrimitive(const void* message);
  void ClosePrimitive(const void* message);
  void Connect(const void* message);
  void Notify(const void* message);
  void Tick(const void* message);

  const config::RobotDescription& Robot() const { return robot_; }
  const LedPlayer& Player() const { return player_; }
  OObserver& Observer() { return observer_; }
  // Vectors held (queued or playing) and the subjects asked for one and not yet answered.
  size_t HeldVectors() const { return held_.size(); }
  size_t OpenAsks() const { return asked_.size(); }

 private:
  uint64_t NowNs() const;
  // Plays what is due now and publishes the rest of the vector in front ahead, gives back what
  // was played, asks for more, sets the tick where the vector ends.
  void Advance();
  void AskForMore();
  bool Asked(const OEntryAddress& subject) const;
  // Whether a region of this subject waits here to be given back.
  bool HoldsReleased(const OEntryAddress& subject) const;
  // Takes a notify's vectors while there is room; refuses the rest.
  void Take(const ONotifyRecord& record, bool asked);
  // What of this subject was released goes back now: with a new ask when there is room for
  // one, else with a not-ready signal; to a subject that is not connected, in the protocol
  // its notify used (none: nothing is sent).
  void GiveBack(const OEntryAddress& subject, int32_t protocol);
  enum class Refusal { kNotAsked, kBeyondHeld, kOverCap };
  // Says a refusal of this kind once for each subject.
  void SayOnce(Refusal kind, const OEntryAddress& subject, const std::string& line);
  // One line per vector source, the first time its vectors name records without a primitive
  // (a locator the robot refused leaves -1 there): said once, not for every vector.
  void ReportSkipped(const OEntryAddress& source, const std::vector<SkippedRecord>& skipped);

  config::RobotDescription robot_;
  OObserver observer_;
  LedPlayer player_;
  std::vector<RCRegion*> held_;   // one reference each, in play order
  uint32_t timerGeneration_ = 0;  // only the newest tick counts
  // The tick the newest timer is set for, while it is on its way: a step that is due then
  // already has its wake, and a second timer for it would only wake this object in vain.
  std::optional<uint64_t> armedTick_;
  uint64_t aheadTick_ = 0;  // the last tick whose LEDs went ahead
  std::set<std::pair<OID, int32_t>> skipReported_;
  // Subjects asked and not yet answered, once per ask; asks are made only while there is room.
  std::vector<OEntryAddress> asked_;
  size_t nextAsk_ = 0;  // where the next turn of asking begins
  std::set<std::tuple<Refusal, OID, int32_t>> refusalsSaid_;
};

extern VirtualRobot virtualRobot;

// Selector 9: this robot keeps no primitive data; answered {1027, StatusUnknownCommand, -1...}.
void AnswerDataCall(const void* message);
// Selectors 6, 7, 8 and 10: reported in one line, not acted on.
void ReportOneWayRequest(const void* message);

}  // namespace zemra::sysobj
