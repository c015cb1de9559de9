// Reads the robot description and numbers its primitives; the first bad line ends the read.
#include "host/sysobj/config/robot_description.h"

#include <optional>

#include "host/sysobj/config/config_text.h"

namespace zemra::config {
namespace {

std::optional<PrimitiveKind> KindByName(std::string_view name) {
  if (name == "led") return PrimitiveKind::Led;
  if (name == "joint") return PrimitiveKind::Joint;
  if (name == "sensor") return PrimitiveKind::Sensor;
  return std::nullopt;
}

// Gives IDs in order and numbers the LEDs.
RobotDescription Number(std::vector<Primitive> primitives) {
  int leds = 0;
  for (size_t i = 0; i < primitives.size(); ++i) {
    primitives[i].id = kFirstPrimitiveId + static_cast<int32_t>(i);
    primitives[i].ledIndex = primitives[i].kind == PrimitiveKind::Led ? leds++ : -1;
  }
  return RobotDescription(std::move(primitives));
}

}  // namespace

const Primitive* RobotDescription::FindByLocator(std::string_view locator) const {
  for (const Primitive& primitive : primitives_) {
    if (primitive.locator == locator) return &primitive;
  }
  return nullptr;
}

const Primitive* RobotDescription::FindById(int32_t id) const {
  for (const Primitive& primitive : primitives_) {
    if (primitive.id == id) return &primitive;
  }
  return nullptr;
}

std::vector<std::string> RobotDescription::LedLocators() const {
  std::vector<std::string> locators;
  for (const Primitive& primitive : primitives_) {
    if (primitive.kind == PrimitiveKind::Led) locators.push_back(primitive.locator);
  }
  return locators;
}

Result<RobotDescription> ParseRobotDescription(std::string_view text, const std::string& fileName) {
  std::vector<Primitive> primitives;
  std::vector<int> lines;
  Error error{fileName, 0, {}};
  ForEachLine(text, [&](int number, std::string_view line) {
    const std::vector<std::string_view> words = LineWords(line);
    if (words.empty()) return true;
    error.line = number;
    if (words.size() > 2) {
      error.message = "expected LOCATOR [KIND], found " + std::to_string(words.size()) + " words";
      return false;
    }
    const std::string_view locator = words[0];
    if (locator.size() > kMaxLocatorLength) {
      error.message = "locator is " + std::to_string(locator.size()) +
                      " characters long; at most " + std::to_string(kMaxLocatorLength) + " fit";
      return false;
    }
    const size_t bad = FindBadByte(locator);
    if (bad != std::string_view::npos) {
      error.message =
          "locator holds a byte that is not printable ASCII at column " + std::to_string(bad + 1);
      return false;
    }
    if (primitives.size() == kMaxPrimitives) {
      error.message = "more than " + std::to_string(kMaxPrimitives) + " primitives";
      return false;
    }
    Primitive primitive{std::string(locator), PrimitiveKind::Led, -1, -1};
    if (words.size() == 2) {
      const std::optional<PrimitiveKind> kind = KindByName(words[1]);
      if (!kind) {
        error.message = "unknown kind \"" + std::string(words[1]) + "\" (led, joint or sensor)";
        return false;
      }
      primitive.kind = *kind;
    }
    for (size_t i = 0; i < primitives.size(); ++i) {
      if (primitives[i].locator == locator) {
        error.message = "locator already given on line " + std::to_string(lines[i]);
        return false;
      }
    }
    primitives.push_back(std::move(primitive));
    lines.push_back(number);
    return true;
  });
  if (!error.message.empty()) return error;
  if (primitives.empty()) return Error(fileName, 0, "describes no primitive");
  return Number(std::move(primitives));
}

Result<RobotDescription> LoadRobotDescription(const std::string& path) {
  const Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return Error(path, 0, "cannot read: " + text.error().message);
  return ParseRobotDescription(text.value(), path);
}

RobotDescription DefaultRobotDescription() {
  std::vector<Primitive> primitives;
  for (const char* locator : kHeadLedLocators) {
    primitives.push_back(Primitive{locator, PrimitiveKind::Led, -1, -1});
  }
  return Number(std::move(primitives));
}

}  // namespace zemra::config
