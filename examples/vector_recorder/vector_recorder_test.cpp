// The recorder's file, with the test kit. In this test the C library is the host's, so the
// file lands in the working folder; in an image it goes to the file system service.
#include "vector_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"
#include "testkit/test_folder.h"

namespace {

class VectorRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const uint32_t startupRecord[1] = {4096};
    if (kernel.RegisteredTable() == nullptr) kernel.RunStartup(startupRecord);
    kernel.Reset();
    logger.Install();
    serviceManager.Install();
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
  }
  void TearDown() override { chdir("/"); }

  std::vector<uint8_t> Reply(int32_t selector) {
    const uint32_t lifecycle[3] = {0, 0, 0};
    std::vector<uint8_t> bytes(sizeof lifecycle);
    std::memcpy(bytes.data(), lifecycle, sizeof lifecycle);
    testkit::Delivery d = kernel.DeliverTo(selector, bytes);
    return d.replies.empty() ? std::vector<uint8_t>{} : d.replies[0];
  }
  static std::vector<uint8_t> Status(uint32_t status) {
    const uint32_t words[2] = {2, status};
    std::vector<uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StockLogger logger;
  testkit::StockServiceManager serviceManager;
  testkit::TestFolder folder{"vector_recorder"};
};

TEST_F(VectorRecorderTest, StartMakesTheFileAndStopClosesIt) {
  EXPECT_EQ(Reply(0), Status(StatusOk));
  ASSERT_EQ(serviceManager.Registrations().size(), 1u);
  EXPECT_EQ(serviceManager.Registrations()[0].name, kRecorderObserverName);
  EXPECT_EQ(Reply(1), Status(StatusOk));
  EXPECT_TRUE(std::filesystem::exists(folder.Path(kRecordFile)));
  EXPECT_EQ(Reply(2), Status(StatusOk));
  EXPECT_EQ(testkit::ReadWholeFile(folder.Path(kRecordFile)), "");
  EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(VectorRecorderTest, AFileThatCannotBeMadeFailsTheStartWithOneLogLine) {
  EXPECT_EQ(Reply(0), Status(StatusOk));
  std::filesystem::remove(folder.path());  // the working folder is gone
  EXPECT_EQ(Reply(1), Status(StatusNotCreated));
  EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"VectorRecorder: cannot make vectors.txt"}));
  EXPECT_EQ(Reply(2), Status(StatusOk));
}

}  // namespace
