// The robot description: the primitives the virtual robot offers, each with the locator a
// client opens it by and the primitive ID it answers with.
//
// Format, one primitive a line:
//     LOCATOR [KIND]
// KIND is `led` (the default), `joint` or `sensor`. `#` starts a comment that runs to the line's
// end; blank lines are ignored. A locator is printable ASCII without spaces, at most
// kMaxLocatorLength characters (it must fit the open request's 128-byte field with its
// terminator), and appears once. A description holds at most kMaxPrimitives primitives, so
// that a command vector with a record for each still fits the virtual robot's cap on records
// per vector. Primitive IDs are given in file order from 1, so that a
// zero-filled field in a command record never names a real primitive. A description without
// any primitive, an unknown kind, or a line of more than two words is an error naming the file
// and the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace zemra::config {

inline constexpr size_t kMaxLocatorLength = 127;
inline constexpr int32_t kFirstPrimitiveId = 1;
inline constexpr size_t kMaxPrimitives = 256;

// The six LEDs of the robot's head, in the order the blinker opens them.
inline constexpr const char* kHeadLedLocators[6] = {
    "PRM:/r1/c1/c2/c3/l1-LED2:l1", "PRM:/r1/c1/c2/c3/l2-LED2:l2", "PRM:/r1/c1/c2/c3/l3-LED2:l3",
    "PRM:/r1/c1/c2/c3/l4-LED2:l4", "PRM:/r1/c1/c2/c3/l5-LED2:l5", "PRM:/r1/c1/c2/c3/l6-LED2:l6",
};

enum class PrimitiveKind { Led, Joint, Sensor };

struct Primitive {
  std::string locator;
  PrimitiveKind kind = PrimitiveKind::Led;
  int32_t id = -1;
  int ledIndex = -1;  // place among the LEDs (0, 1, ...) for an LED, -1 otherwise
};

class RobotDescription {
 public:
  explicit RobotDescription(std::vector<Primitive> primitives)
      : primitives_(std::move(primitives)) {}

  const std::vector<Primitive>& primitives() const { return primitives_; }
  // nullptr when no primitive has this locator or this ID.
  const Primitive* FindByLocator(std::string_view locator) const;
  const Primitive* FindById(int32_t id) const;
  // The LEDs' locators in ledIndex order: what the views draw.
  std::vector<std::string> LedLocators() const;

 private:
  std::vector<Primitive> primitives_;
};

Result<RobotDescription> ParseRobotDescription(std::string_view text, const std::string& fileName);
Result<RobotDescription> LoadRobotDescription(const std::string& path);

// The six head LEDs, IDs 1 to 6.
RobotDescription DefaultRobotDescription();

}  // namespace zemra::config
