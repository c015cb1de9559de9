// Fuzzes the virtual robot's entries under the test kit. Each input runs on a fresh robot that
// has started, initialised and joined a subject; the first byte picks the sender, the rest is
// one message, delivered to every selector of the robot's table in turn. A region of a real
// LED vector stays mapped for the whole run (the first peer region, handle printed at start),
// so that notify messages naming it reach the check and the player; pending frame ticks are
// then fired, a bounded number of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "host/sysobj/common/fake_host_services.h"
#include "host/sysobj/common/test_words.h"
#include "host/sysobj/config/connection_file.h"
#include "host/sysobj/virtual_robot/vector_builder_test_util.h"
#include "host/sysobj/virtual_robot/virtual_robot.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"
#include "testkit/stock_peers.h"

namespace zemra::sysobj {
namespace {

constexpr OID kServiceManager = 0x30;
constexpr OID kSubject = 0x60;
constexpr int32_t kSubjectReady = 5;
constexpr OID kSenders[] = {kKernelOID, kSubject, kServiceManager, 0x61, testkit::kOwnOID};
constexpr int kMaxTicks = 64;

testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();

void Start(testkit::StockServiceManager& serviceManager) {
  kernel.Reset();
  testing::Fake().Reset();
  serviceManager.Install();
  kernel.OnRequest(kSubject, [](const testkit::Request&, std::span<uint8_t> reply) {
    std::vector<uint8_t> answer = testing::Words({13, 0, kSubject, kSubjectReady, 4});
    std::memcpy(reply.data(), answer.data(), std::min(reply.size(), answer.size()));
    return 0;
  });
  const uint32_t record[1] = {4096};
  if (!kernel.RunStartup(record)) std::abort();
  kernel.DeliverTo(0, testing::Words({0, 0, 0}), kKernelOID);
  const std::string name = config::kBlinkerSubjectService;
  std::vector<uint8_t> order = testing::Words({6, 0, kSubject, 4});
  order.insert(order.end(), name.begin(), name.end());
  order.push_back(0);
  kernel.DeliverTo(kRobotConnectSelector, order, kServiceManager);
}

// Leaves nothing of the run behind, so that libFuzzer's leak check sees a run's allocations
// balanced and the next input meets the same robot.
void Finish() {
  kernel.Reset();
  testing::Fake().Reset();
  virtualRobot.~VirtualRobot();
  new (&virtualRobot) VirtualRobot();
}

}  // namespace
}  // namespace zemra::sysobj

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zemra::sysobj;
  // Before any start-up, so that its handle is the same in every run.
  auto vector = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(vector.base, 4096, 6, {{1, 2}, {0, 3}});
  std::printf("LED vector region: handle 0x%x\n", static_cast<unsigned>(vector.handle));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zemra::sysobj;
  if (size == 0) return 0;
  testkit::StockServiceManager serviceManager{kServiceManager};
  testkit::StdoutCapture quiet;
  Start(serviceManager);
  const OID sender = kSenders[data[0] % std::size(kSenders)];
  const std::span<const uint8_t> message(data + 1, size - 1);
  const OEntryPoint* table = kernel.RegisteredTable();
  for (int32_t i = 0; table != nullptr && i < kernel.RegisteredCount(); ++i) {
    if (table[i].selector < 0) break;
    kernel.DeliverTo(table[i].selector, message, sender);
  }
  for (int n = 0; n < kMaxTicks && testing::FireNextTimer(); ++n) {
  }
  Finish();
  return 0;
}
