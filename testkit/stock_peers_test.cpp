/*
 * Checks the stock peers from the caller's side and from the record's side. The first four tests
 * send requests through the platform's own functions and proxies, then compare the status the
 * caller got with what the peer kept, which ties the peers' decoding to the proxies' encoding. The
 * last test builds bytes by hand and sends them with Call(), to reach the refusals that the
 * proxies do not provoke. The fixture's peers are new for each test, as GoogleTest builds a
 * fixture object per test, so records start empty.
 */
#include "testkit/stock_peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/power_manager_proxy.h"
#include "platform/service_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/system_proxies.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/kernel.h"

namespace {

using platform_test::PlatformTest;
using testkit::kOwnOID;

// Installs all four peers for each test, so a test may use any of them without setup of its own.
class StockPeersTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base goes first, so that nothing it does to the kernel comes after the peers are in
    // place.
    PlatformTest::SetUp();
    logger.Install();
    robot.Install();
    serviceManager.Install();
    power.Install();
  }

  testkit::StockLogger logger;
  // The IDs are 100, 101 and 102 in list order, which makes 103 the first unknown one.
  testkit::StockVirtualRobot robot{{"PRM:/a", "PRM:/b", "PRM:/c"}, 100};
  testkit::StockServiceManager serviceManager;
  testkit::StockPowerManager power;
};

TEST_F(StockPeersTest, LoggerKeepsEachLineWithSenderAndPriority) {
  EXPECT_EQ(SystemLog(3, "%s() : %d", "Step", 7), StatusOk);
  // SystemPrint takes no priority, yet its line must arrive with one, -2, as the expected list
  // below shows.
  EXPECT_EQ(SystemPrint("plain"), StatusOk);
  EXPECT_EQ(logger.Lines(), (std::vector<testkit::StockLogger::Line>{{kOwnOID, 3, "Step() : 7"},
                                                                     {kOwnOID, -2, "plain"}}));
  EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"Step() : 7", "plain"}));
  EXPECT_TRUE(logger.Malformed().empty());
}

TEST_F(StockPeersTest, VirtualRobotOpensKnownLocatorsRefusesTheRestAndKeepsEveryRequest) {
  // The refused locator is one the robot knows, so the refusal has to win over the ID 101 it would
  // otherwise open with.
  robot.Refuse("PRM:/b", StatusRefused);
  struct Case {
    const char* locator;
    OStatus status;
    int32_t id;
  };
  // The last locator is opened first, so an ID handed out by order of opening would fail: "PRM:/c"
  // must give 102 although it is the first request.
  const Case cases[] = {
      {"PRM:/c", StatusOk, 102},
      {"PRM:/a", StatusOk, 100},
      {"PRM:/b", StatusRefused, -1},
      {"PRM:/other", StatusInvalidArgument, -1},
  };
  std::vector<std::string> asked;
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so an ID of -1 shows that the call wrote it.
    int32_t id = 0;
    EXPECT_EQ(ZEMRA::OpenPrimitive(c.locator, &id), c.status) << c.locator;
    EXPECT_EQ(id, c.id) << c.locator;
    asked.push_back(c.locator);
  }
  // All four locators are expected, the refused and the unknown one included, in the order asked.
  EXPECT_EQ(robot.OpenRequests(), asked);
  // Refusing a locator changes the answer to an open, not the ID that belongs to its place in the
  // list.
  EXPECT_EQ(robot.IdOf("PRM:/b"), 101);

  // 101 belongs to the refused locator and was never opened, yet it closes, because the peer tests
  // only the range. 103 is one past the end and must fail; both are recorded.
  EXPECT_EQ(VirtualRobotProxy().ClosePrimitive(101), StatusOk);
  EXPECT_EQ(VirtualRobotProxy().ClosePrimitive(103), StatusInvalidArgument);
  EXPECT_EQ(robot.CloseRequests(), (std::vector<int32_t>{101, 103}));
  EXPECT_TRUE(robot.Malformed().empty());
}

TEST_F(StockPeersTest, ServiceManagerKeepsRegistrationsCleanUpsAndConnectRequests) {
  serviceManager.Refuse("Taken.S", StatusRefused);
  EXPECT_EQ(serviceManagerProxy.RegisterServiceEntry({kOwnOID, 4}, "Mine.S"), StatusOk);
  // The caller sees the refusal, but the registration is still expected in the record below,
  // second in order.
  EXPECT_EQ(serviceManagerProxy.RegisterServiceEntry({kOwnOID, 6}, "Taken.S"), StatusRefused);
  EXPECT_EQ(serviceManagerProxy.CleanUpServiceEntriesOf(0x77), StatusOk);
  // Two connects against one disconnect, so counters that were swapped or shared would show.
  EXPECT_EQ(serviceManagerProxy.Connect(), StatusOk);
  EXPECT_EQ(serviceManagerProxy.Connect(), StatusOk);
  EXPECT_EQ(serviceManagerProxy.Disconnect(), StatusOk);

  EXPECT_EQ(serviceManager.Registrations(),
            (std::vector<testkit::StockServiceManager::Registration>{{{kOwnOID, 4}, "Mine.S"},
                                                                     {{kOwnOID, 6}, "Taken.S"}}));
  EXPECT_EQ(serviceManager.CleanUps(), (std::vector<OID>{0x77}));
  EXPECT_EQ(serviceManager.ConnectRequests(), 2);
  EXPECT_EQ(serviceManager.DisconnectRequests(), 1);
  EXPECT_TRUE(serviceManager.Malformed().empty());
}

TEST_F(StockPeersTest, PowerManagerKeepsEverySwitchValueAndAnswersAsTold) {
  EXPECT_EQ(ZEMRA::SetPowerSwitch(1), StatusOk);
  // Set after Install(), so this also shows that the handler reads the answer at each request. The
  // failed switch below is still recorded.
  power.SetSwitchAnswer(StatusFailed);
  EXPECT_EQ(ZEMRA::SetPowerSwitch(0x100), StatusFailed);  // cut to the byte 0
  EXPECT_EQ(power.Switches(), (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(power.Malformed().empty());
}

// Bytes no proxy would send are kept aside and refused, never taken as a request.
TEST_F(StockPeersTest, RequestsOfAnotherShapeAreKeptAsMalformedAndRefused) {
  // Makes a log message of any type and length. The bytes start as 'x' and as much of the message
  // as fits is copied over them, so a size of 255 cuts off the end. With the terminator at index 3
  // the text is "xxx"; without it the field has no NUL at all.
  auto log = [](int32_t type, size_t size, bool terminated) {
    std::vector<uint8_t> bytes(size, 'x');
    OLogMessage message{type, kOwnOID, 1, {}};
    std::memset(message.text, 'x', sizeof message.text);
    if (terminated) message.text[3] = '\0';
    std::memcpy(bytes.data(), &message, std::min(size, sizeof message));
    return bytes;
  };
  // The same for an open request: the locator is six letters 'a' when terminated, else the field
  // is full to its last byte.
  auto open = [](int32_t type, bool terminated) {
    OOpenPrimitiveRequest request{type, {}};
    std::memset(request.locator, 'a', sizeof request.locator);
    if (terminated) request.locator[6] = '\0';
    std::vector<uint8_t> bytes(sizeof request);
    StoreLayout(bytes.data(), request);
    return bytes;
  };
  auto bytesOf = [](const auto& layout) {
    std::vector<uint8_t> bytes(sizeof layout);
    StoreLayout(bytes.data(), layout);
    return bytes;
  };
  ORegisterServiceEntryRequest registration{kRegisterServiceEntryType, kOwnOID, 4, {}};
  // Fills the whole field, so the name has no terminator; type, entry and size stay right.
  std::memset(registration.name, 'n', sizeof registration.name);
  // The functions kept and taken are called while a case runs, not when the table is built,
  // because the call in between changes the peer.
  struct Case {
    const char* name;
    OID target;
    int32_t selector;
    std::vector<uint8_t> bytes;
    OStatus status;
    std::function<size_t()> kept;  // how many the peer now holds as malformed
    std::function<bool()> taken;   // whether anything was taken as a request
  };
  // Each request has a single flaw, so its refusal can come only from the check it is meant for.
  // The log of type 13, for example, has the right size and a terminator. A new case should keep
  // to this. The robot has no record of data calls, so that case has nothing to look at and its
  // taken is a plain false.
  const Case cases[] = {
      {"log of another type", logger.Oid(), kLoggerSelector, log(13, 256, true), StatusWrongMessage,
       [&] { return logger.Malformed().size(); }, [&] { return !logger.Lines().empty(); }},
      {"log one byte short", logger.Oid(), kLoggerSelector, log(kLogMessageType, 255, true),
       StatusWrongMessage, [&] { return logger.Malformed().size(); },
       [&] { return !logger.Lines().empty(); }},
      {"log without terminator", logger.Oid(), kLoggerSelector, log(kLogMessageType, 256, false),
       StatusWrongMessage, [&] { return logger.Malformed().size(); },
       [&] { return !logger.Lines().empty(); }},
      {"log on another selector", logger.Oid(), 5, log(kLogMessageType, 256, true),
       StatusUnknownCommand, [&] { return logger.Malformed().size(); },
       [&] { return !logger.Lines().empty(); }},
      {"open of another type", robot.Oid(), OVirtualRobotProxy::kOpenPrimitiveSelector,
       open(kOpenPrimitiveReplyType, true), StatusWrongMessage,
       [&] { return robot.Malformed().size(); }, [&] { return !robot.OpenRequests().empty(); }},
      {"open without terminator", robot.Oid(), OVirtualRobotProxy::kOpenPrimitiveSelector,
       open(kOpenPrimitiveRequestType, false), StatusWrongMessage,
       [&] { return robot.Malformed().size(); }, [&] { return !robot.OpenRequests().empty(); }},
      {"close without its one", robot.Oid(), OVirtualRobotProxy::kClosePrimitiveSelector,
       bytesOf(OClosePrimitiveRequest{kClosePrimitiveRequestType, 0, 100}), StatusWrongMessage,
       [&] { return robot.Malformed().size(); }, [&] { return !robot.CloseRequests().empty(); }},
      {"robot data call", robot.Oid(), OVirtualRobotProxy::kDataCallSelector,
       bytesOf(ODataRequest{kDataRequestType, 1, 0, -1, -1, 0, 0, 0, {}}), StatusUnknownCommand,
       [&] { return robot.Malformed().size(); }, [&] { return false; }},
      {"registration without terminator", serviceManager.Oid(),
       OServiceManagerProxy::kRegisterSelector, bytesOf(registration), StatusWrongMessage,
       [&] { return serviceManager.Malformed().size(); },
       [&] { return !serviceManager.Registrations().empty(); }},
      {"clean-up of the register type", serviceManager.Oid(),
       OServiceManagerProxy::kCleanUpSelector,
       bytesOf(OCleanUpServiceEntriesRequest{kRegisterServiceEntryType, kOwnOID}),
       StatusWrongMessage, [&] { return serviceManager.Malformed().size(); },
       [&] { return !serviceManager.CleanUps().empty(); }},
      {"connect with a word of 1", serviceManager.Oid(), OServiceManagerProxy::kConnectSelector,
       platform_test::WordBytes({1}), StatusWrongMessage,
       [&] { return serviceManager.Malformed().size(); },
       [&] { return serviceManager.ConnectRequests() != 0; }},
      {"switch of another type", power.Oid(), OPowerManagerProxy::kSwitchSelector,
       bytesOf(OPowerSwitchRequest{kPowerSwitchType + 1, 1, {}}), StatusWrongMessage,
       [&] { return power.Malformed().size(); }, [&] { return !power.Switches().empty(); }},
      {"switch with padding", power.Oid(), OPowerManagerProxy::kSwitchSelector,
       bytesOf(OPowerSwitchRequest{kPowerSwitchType, 1, {0, 9, 0}}), StatusWrongMessage,
       [&] { return power.Malformed().size(); }, [&] { return !power.Switches().empty(); }},
      {"power request it does not take", power.Oid(), OPowerManagerProxy::kSelectors[0],
       bytesOf(OPowerSwitchRequest{kPowerSwitchType, 1, {}}), StatusUnknownCommand,
       [&] { return power.Malformed().size(); }, [&] { return !power.Switches().empty(); }},
  };
  // The peers live through the whole table and their malformed lists grow, so each case compares
  // with the count just before its own call. The records of taken requests must stay empty
  // throughout, so one request wrongly taken also fails the later cases that look at the same
  // record.
  for (const Case& c : cases) {
    size_t before = c.kept();
    uint8_t reply[16] = {};
    // The call must return 0 even for a bad request, since the refusal is in the reply. The
    // assertion stops here because without an answer the reply holds nothing to check.
    ASSERT_EQ(Call(c.target, c.selector, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()),
                   reply, sizeof reply),
              0)
        << c.name;
    // Word 0 is the reply's type and word 1 its status, in the plain status reply and in the open
    // reply alike, so one check serves all cases.
    EXPECT_EQ(ReadSignedWord(reply, 1), c.status) << c.name;
    EXPECT_EQ(c.kept(), before + 1) << c.name;
    EXPECT_FALSE(c.taken()) << c.name;
  }
}

}  // namespace
