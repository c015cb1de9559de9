// What the platform shows: the events that the kernel hands to every view (terminal, plain,
// web, VCD). System objects publish LED and power events through the object host's host
// services; the kernel adds console lines and the run's own events. Times are nanoseconds of
// the run's clock (virtual or real) since the run began.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zemra::view {

inline constexpr int kHeadLedCount = 6;

// One LED of the robot changed. index is the LED's place in the robot description (0 to 5 for
// the head's six LEDs); value 0 is off, anything else on.
struct LedChange {
  int index;
  std::string locator;
  int32_t value;
};

// The power manager switched the robot's power.
struct PowerChange {
  bool on;
};

// The virtual robot finished playing one command vector.
struct VectorPlayed {
  uint64_t count;  // vectors played since the run began
};

// One line an object wrote to its console or standard output, without its line end.
struct ConsoleLine {
  std::string object;
  std::string text;
};

// The run's own progress: the objects booted, started, paused or running again, stopping, or
// a problem (a crash, a failed lifecycle step) in one line.
struct RunStatus {
  enum class Kind { Booted, Started, Paused, Resumed, Stopping, Stopped, Problem };
  Kind kind;
  std::string text;
};

// One object's step through its life: loaded to its start-up's end, started and stopped by the
// lifecycle, and at its end crashed (a signal, a nonzero exit, an end nobody asked for) or ended.
struct ObjectState {
  enum class Kind { Loaded, Started, Stopped, Crashed, Ended };
  std::string object;
  Kind kind;
};

// "loaded", "started", "stopped", "crashed", "ended".
inline const char* ObjectStateWord(ObjectState::Kind kind) {
  switch (kind) {
    case ObjectState::Kind::Loaded:
      return "loaded";
    case ObjectState::Kind::Started:
      return "started";
    case ObjectState::Kind::Stopped:
      return "stopped";
    case ObjectState::Kind::Crashed:
      return "crashed";
    case ObjectState::Kind::Ended:
      return "ended";
  }
  return "?";
}

struct ViewEvent {
  uint64_t timeNs;
  std::variant<LedChange, PowerChange, VectorPlayed, ConsoleLine, RunStatus, ObjectState> what;
};

// A view. The kernel calls it on its event loop, one event at a time, in time order.
class ViewSink {
 public:
  virtual ~ViewSink() = default;
  virtual void OnEvent(const ViewEvent& event) = 0;
  // Every event of the moment has been handed over (the loop is about to wait). A view that
  // holds events back to merge those of one time writes them now.
  virtual void Flush() {}
  // The run is over: write what is left and close.
  virtual void Finish(uint64_t endTimeNs) = 0;
};

}  // namespace zemra::view
