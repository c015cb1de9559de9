// The LED blinker image on the kernel, with stand-ins in place of the system objects: it
// goes through its whole life with every lifecycle reply {2, 0}, and its requests reach the
// objects they are meant for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/kernel/kernel.h"
#include "testkit/test_folder.h"

#include <nlohmann/json.hpp>

namespace zemra::kernel {
namespace {

TEST(BlinkerRunTest, LoadsInitialisesStartsStopsAndIsDestroyedWithEveryReplyTwoZero) {
  const testkit::TestFolder folder("blinker-run");
  const std::string trace = folder.Path("trace.json");
  KernelOptions options;
  options.objectHostPath = DefaultObjectHostPath();
  options.virtualTime = true;
  options.traceFile = trace;
  std::vector<std::string> console;
  options.console = [&](const std::string& line) { console.push_back(line); };
  options.report = [](const std::string&) {};
  std::map<std::string, OID> oids;
  {
    Kernel kernel(options);
    for (const char* name :
         {"OObjectManager", "OServiceManager", "OVirtualRobot", "OPowerManager", "OSystemLogger"}) {
      std::optional<OID> oid = kernel.Load({ZEMRA_STANDIN_IMAGE, name, true});
      ASSERT_TRUE(oid.has_value()) << name;
      oids[name] = *oid;
    }
    std::optional<OID> blinker = kernel.Load({ZEMRA_LAMP_PULSER_IMAGE, "", false});
    ASSERT_TRUE(blinker.has_value());
    ASSERT_EQ(kernel.Find("lampPulser"), blinker);
    oids["lampPulser"] = *blinker;

    EXPECT_EQ(kernel.Run({100'000'000}), 0);
    std::vector<int32_t> steps;
    for (const LifecycleReply& reply : kernel.LifecycleReplies()) {
      EXPECT_EQ(reply.kernelResult, 0) << reply.object << " " << reply.selector;
      EXPECT_EQ(reply.type, 2) << reply.object << " " << reply.selector;
      EXPECT_EQ(reply.status, 0) << reply.object << " " << reply.selector;
      if (reply.object == "lampPulser") steps.push_back(reply.selector);
    }
    EXPECT_EQ(steps, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(kernel.Problems().empty());
  }

  // Who the blinker talked to, from the trace: (receiver, selector) -> messages.
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(document.is_object());
  std::map<std::pair<std::string, int>, int> sent;
  std::map<std::pair<std::string, std::string>, int> named;  // (receiver, trace name)
  for (const nlohmann::json& event : document.at("traceEvents")) {
    if (event.at("ph") != "X") continue;
    const nlohmann::json& args = event.at("args");
    if (args.at("sender") != oids["lampPulser"]) continue;
    for (const auto& [name, oid] : oids) {
      if (args.at("receiver") == oid) {
        ++sent[{name, args.at("selector").get<int>()}];
        ++named[{name, event.at("name").get<std::string>()}];
      }
    }
  }
  // The requests go by their own names in the trace.
  EXPECT_EQ((named[{"OServiceManager", "RegisterServiceEntry"}]), 2);
  EXPECT_EQ((named[{"OVirtualRobot", "OpenPrimitive"}]), 6);
  EXPECT_EQ((named[{"OPowerManager", "SetPowerSwitch"}]), 1);
  EXPECT_EQ((named[{"OServiceManager", "CleanUpServiceEntriesOf"}]),
            (sent[{"OServiceManager", 5}]));
  EXPECT_EQ((sent[{"OServiceManager", 4}]), 2);  // two service entries registered
  EXPECT_EQ((sent[{"OVirtualRobot", 4}]), 6);    // six LED primitives opened
  EXPECT_GE((sent[{"OServiceManager", 5}]), 1);  // entries cleaned up at destroy
  int toPowerManager = 0;
  for (const auto& [key, count] : sent) toPowerManager += key.first == "OPowerManager" ? count : 0;
  EXPECT_EQ(toPowerManager, 1);  // the switch request
}

}  // namespace
}  // namespace zemra::kernel
