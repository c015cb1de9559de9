// The default run on the kernel, every object in its own object host, with an image that
// registers the blinker's subject name loaded before the blinker: the service manager refuses
// it in one line, the blinker owns its name, the virtual robot is joined to the blinker alone
// and plays its pattern, and no message reaches the squatter's entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/led_pattern_test_util.h"
#include "host/base/unique_fd.h"
#include "host/kernel/kernel.h"
#include "host/sysobj/config/connection_file.h"
#include "host/view/view_event.h"
#include "testkit/test_folder.h"

namespace zemra::sysobj {
namespace {

using blinker_testing::kPattern;  // each frame 64 ticks of 8 ms
constexpr uint64_t kFrameNs = 512'000'000;
constexpr uint64_t kRunNs = 5'000'000'000;

// Each LED's changes in time order.
class LedRecord : public view::ViewSink {
 public:
  void OnEvent(const view::ViewEvent& event) override {
    if (const auto* led = std::get_if<view::LedChange>(&event.what)) {
      changes[led->index].emplace_back(event.timeNs, led->value != 0 ? 1 : 0);
    }
  }
  void Finish(uint64_t) override {}

  int ValueAt(int led, uint64_t ns) const {
    int value = 0;
    auto it = changes.find(led);
    if (it == changes.end()) return value;
    for (const auto& [time, v] : it->second) {
      if (time > ns) break;
      value = v;
    }
    return value;
  }

  std::map<int, std::vector<std::pair<uint64_t, int>>> changes;
};

TEST(NameClaim, AnImageLoadedBeforeTheBlinkerCannotTakeItsNameInTheDefaultRun) {
  const testkit::TestFolder folder("name-claim");
  ASSERT_TRUE(folder.ok());
  // The default connection, the default robot, and a root for the file system service.
  const UniqueFd root(open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);

  std::vector<std::string> console;
  std::vector<std::string> problems;
  LedRecord leds;
  kernel::KernelOptions options;
  options.objectHostPath = kernel::DefaultObjectHostPath();
  options.virtualTime = true;
  options.console = [&console](const std::string& line) { console.push_back(line); };
  options.report = [&problems](const std::string& line) { problems.push_back(line); };
  options.views = {&leds};
  auto kernel = std::make_unique<kernel::Kernel>(options);
  for (const char* image : {ZEMRA_SYSTEM_IMAGES}) {
    const bool files = std::string_view(image).ends_with("/FileSystemManager.so");
    ASSERT_TRUE(kernel->Load({image, "", true, files ? root.get() : -1}).has_value()) << image;
  }
  ASSERT_TRUE(kernel->Load({ZEMRA_SQUATTER_IMAGE, "", false}).has_value());
  ASSERT_TRUE(kernel->Load({ZEMRA_BLINKER_IMAGE, config::kBlinkerObjectName, false}).has_value());
  EXPECT_EQ(kernel->Run({kRunNs}), 0);
  kernel.reset();

  EXPECT_TRUE(problems.empty()) << problems[0];
  const std::string name = config::kBlinkerSubjectService;
  auto said = [&console](const std::string& line) {
    return std::count(console.begin(), console.end(), line);
  };
  EXPECT_EQ(said("OServiceManager: service name " + name +
                 " refused to name_squatter: pinned to lampPulser"),
            1)
      << ::testing::PrintToString(console);
  EXPECT_EQ(said("name_squatter: registered " + name + ": status 19"), 1);
  EXPECT_EQ(said("OServiceManager: joined " + std::string(config::kVirtualRobotObserverService) +
                 " to " + name + " (status 0)"),
            1);
  for (const std::string& line : console) {
    EXPECT_EQ(line.find("reached the squatter"), std::string::npos) << line;
  }
  // The blinker's pattern, frame by frame, for the whole run.
  ASSERT_EQ(leds.changes.size(), 6u);
  for (uint64_t frame = 0; (frame + 1) * kFrameNs <= kRunNs; ++frame) {
    for (int led = 0; led < 6; ++led) {
      EXPECT_EQ(leds.ValueAt(led, frame * kFrameNs + kFrameNs / 2), kPattern[led][frame % 8])
          << "LED " << led << ", frame " << frame;
    }
  }
}

}  // namespace
}  // namespace zemra::sysobj
