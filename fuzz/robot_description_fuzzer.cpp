// Fuzzes the robot-description parser with the input as the file's text. A description that
// parses must keep its promises: IDs from 1 in order, unique locators that fit, LED places in
// order, and lookups that find each primitive again.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "host/sysobj/config/robot_description.h"

using zemra::config::Primitive;
using zemra::config::PrimitiveKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = zemra::config::ParseRobotDescription(text, "fuzz.robot");
  if (!result.ok()) return 0;
  const zemra::config::RobotDescription& robot = result.value();
  if (robot.primitives().empty()) std::abort();
  std::set<std::string> locators;
  int32_t id = zemra::config::kFirstPrimitiveId;
  int led = 0;
  for (const Primitive& p : robot.primitives()) {
    if (p.locator.empty() || p.locator.size() > zemra::config::kMaxLocatorLength) std::abort();
    if (!locators.insert(p.locator).second || p.id != id++) std::abort();
    if ((p.kind == PrimitiveKind::Led) != (p.ledIndex >= 0)) std::abort();
    if (p.kind == PrimitiveKind::Led && p.ledIndex != led++) std::abort();
    if (robot.FindByLocator(p.locator) != &p || robot.FindById(p.id) != &p) std::abort();
  }
  if (robot.LedLocators().size() != static_cast<size_t>(led)) std::abort();
  return 0;
}
