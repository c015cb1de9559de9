// The recorder's file, with the test kit. In this test the C library is the host's, so the
// file lands in the working folder; in an image it goes to the file system service.
#include "vector_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/image_messages.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"
#include "testkit/test_folder.h"

namespace {

class VectorRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StartImage();
    logger.Install();
    serviceManager.Install();
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
  }
  void TearDown() override { chdir("/"); }

  // The one reply to a lifecycle message, or nothing.
  std::vector<uint8_t> Reply(int32_t selector) {
    testkit::Delivery d = kernel.DeliverTo(selector, testkit::LifecycleMessage());
    return d.replies.size() == 1 ? d.replies[0] : std::vector<uint8_t>{};
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StockLogger logger;
  testkit::StockServiceManager serviceManager;
  testkit::TestFolder folder{"vector_recorder"};
};

TEST_F(VectorRecorderTest, StartMakesTheFileAndStopClosesIt) {
  EXPECT_EQ(Reply(0), testkit::StatusReply(StatusOk));
  ASSERT_EQ(serviceManager.Registrations().size(), 1u);
  EXPECT_EQ(serviceManager.Registrations()[0].name, kRecorderObserverName);
  EXPECT_EQ(Reply(1), testkit::StatusReply(StatusOk));
  EXPECT_TRUE(std::filesystem::exists(folder.Path(kRecordFile)));
  EXPECT_EQ(Reply(2), testkit::StatusReply(StatusOk));
  EXPECT_EQ(testkit::ReadWholeFile(folder.Path(kRecordFile)), "");
  EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(VectorRecorderTest, AFileThatCannotBeMadeFailsTheStartWithOneLogLine) {
  EXPECT_EQ(Reply(0), testkit::StatusReply(StatusOk));
  std::filesystem::remove(folder.path());  // the working folder is gone
  EXPECT_EQ(Reply(1), testkit::StatusReply(StatusNotCreated));
  EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"VectorRecorder: cannot make vectors.txt"}));
  EXPECT_EQ(Reply(2), testkit::StatusReply(StatusOk));
}

}  // namespace
