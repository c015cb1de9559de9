/*
 * Checks the service manager client against a simulated kernel that records calls, supplies
 * answers and can fail a chosen operation. The first tests drive a proxy directly and compare the
 * recorded messages byte by byte with the expected layouts. The later ones go through an object's
 * own registration and its destroy entry, where the clean-up request and the reply to the destroy
 * message must both appear. Expected results depend on which objects the kernel knows, so tests
 * add or remove them before making a request.
 */
#include "platform/service_manager_proxy.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/platform_test_support.h"
#include "platform/system_proxies.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/object.h"

namespace platform_test {

// Its one instance has static storage because LifecycleEntry takes it as a template argument. It
// therefore outlives the single tests.
class DestroyedObject : public OObject {
 public:
  OStatus OnDestroy(const OLifecycleEvent&) override { return answer; }
  // Keeps its value from one test to the next, so a test that depends on it sets it before
  // delivering the message.
  OStatus answer = StatusOk;
};
DestroyedObject destroyedObject;

}  // namespace platform_test

namespace {

using namespace platform_test;

class ServiceManagerProxyTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    kernel.AddObject("OServiceManager", kServiceManagerOID);
  }
  // GoogleTest builds a new fixture for each test, so the proxy starts with kNoOID and its first
  // request performs a lookup.
  OServiceManagerProxy proxy;
};

TEST_F(ServiceManagerProxyTest, AbsentServiceManagerSendsNothingAndIsLookedUpAgainLater) {
  kernel.RemoveObject("OServiceManager");
  EXPECT_EQ(proxy.RegisterServiceEntry({1, 4}, "name"), StatusNoSystemObject);
  EXPECT_EQ(proxy.Oid(), kNoOID);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(kernel.ConsoleOutput().empty());

  kernel.AddObject("OServiceManager", kServiceManagerOID);
  // The second word of the answer is the status; 0 is StatusOk.
  AnswerWith(kServiceManagerOID, WordBytes({2, 0}));
  EXPECT_EQ(proxy.RegisterServiceEntry({1, 4}, "name"), StatusOk);
  EXPECT_EQ(proxy.Oid(), kServiceManagerOID);
  EXPECT_EQ(Requests().size(), 1u);
  // One failed lookup and one successful one. A log line would have added a lookup of the logger,
  // so this also shows that nothing was logged.
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 2u);
}

TEST_F(ServiceManagerProxyTest, RequestsHaveTheirLayoutsAndSelectors) {
  const std::string name = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
  struct Case {
    std::function<OStatus(OServiceManagerProxy&)> request;
    int32_t selector;
    // For the registration these are the three words before the name; the name is checked
    // separately below.
    std::vector<uint8_t> head;  // the leading bytes
    uint32_t size;
  };
  const Case cases[] = {
      {[&](OServiceManagerProxy& p) {
         return p.RegisterServiceEntry({0x1234, 6}, name.c_str());
       },
       4, WordBytes({9, 0x1234, 6}), 140},
      {[](OServiceManagerProxy& p) { return p.CleanUpServiceEntriesOf(0x4321); }, 5,
       WordBytes({4, 0x4321}), 8},
      {[](OServiceManagerProxy& p) { return p.Connect(); }, 6, WordBytes({0}), 4},
      {[](OServiceManagerProxy& p) { return p.Disconnect(); }, 7, WordBytes({0}), 4},
  };
  for (const Case& c : cases) {
    kernel.ClearRecord();
    EXPECT_EQ(c.request(proxy), StatusUndefined) << c.selector;  // nobody answered
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The recorded arguments are the target OID, the selector, the request size and the room for
    // the reply, 8 bytes.
    EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kServiceManagerOID, c.selector, c.size, 8}));
    ASSERT_EQ(requests[0].message.size(), c.size);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), requests[0].message.begin()))
        << c.selector;
    if (c.selector == 4) {
      EXPECT_EQ(TextAt(requests[0].message, 12), name);
      // The name starts at byte 12 and has 20 characters, which puts its terminator at byte 32.
      EXPECT_EQ(requests[0].message[12 + 20], 0);
    }
  }
}

TEST_F(ServiceManagerProxyTest, NamesThatDoNotFitTheFieldAreRefusedUnsent) {
  struct Case {
    size_t length;
    OStatus expected;
  };
  // 127 characters and the terminator fill the 128-byte field exactly, so that request goes out
  // and, unanswered, yields StatusUndefined. 128 is the shortest length refused.
  for (Case c : {Case{127, StatusUndefined}, Case{128, StatusInvalidArgument},
                 Case{300, StatusInvalidArgument}}) {
    kernel.ClearRecord();
    const std::string name(c.length, 'n');
    EXPECT_EQ(proxy.RegisterServiceEntry({1, 4}, name.c_str()), c.expected) << c.length;
    EXPECT_EQ(Requests().size(), c.expected == StatusInvalidArgument ? 0u : 1u) << c.length;
  }
  EXPECT_EQ(proxy.RegisterServiceEntry({1, 4}, nullptr), StatusInvalidArgument);
}

TEST_F(ServiceManagerProxyTest, ReplyStatusIsPassedThroughUnchanged) {
  for (int32_t status : {0, 7, 19}) {
    AnswerWith(kServiceManagerOID, WordBytes({2, status}));
    EXPECT_EQ(proxy.CleanUpServiceEntriesOf(1), status);
  }
}

TEST_F(ServiceManagerProxyTest, FailedCallLogsOneLineWithTheKernelCodeAndFails) {
  kernel.AddObject("OSystemLogger", kLoggerOID);
  // Fails one Call only, the registration itself. The Call that carries the log line then goes
  // through and is recorded as the second request.
  kernel.FailNext(KernelSlot::Call, 3);
  EXPECT_EQ(proxy.RegisterServiceEntry({1, 4}, "name"), StatusFailed);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].args[0], kLoggerOID);
  // Word 2 of a log message is the priority; the text follows the three words, at byte 12.
  EXPECT_EQ(Word(requests[1].message, 2), 1);
  EXPECT_EQ(TextAt(requests[1].message, 12),
            "OServiceManagerProxy::RegisterServiceEntry() : Call() error 3");
}

TEST_F(ServiceManagerProxyTest, ObjectManagerIsFoundWithSelectorFourOrNotAtAll) {
  OObjectManagerProxy objectManager;
  EXPECT_EQ(objectManager.Resolve(), StatusNoSystemObject);
  // A failed lookup leaves the target equal to a default-built entry address.
  EXPECT_EQ(objectManager.Target(), OEntryAddress{});
  kernel.AddObject("OObjectManager", 0x90);
  EXPECT_EQ(objectManager.Resolve(), StatusOk);
  // The kernel supplies only the OID 0x90; the selector 4 comes from the proxy.
  EXPECT_EQ(objectManager.Target(), (OEntryAddress{0x90, 4}));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ServiceManagerProxyTest, ObjectRegistersTheEntryItIsGivenNotItsOwn) {
  // With an own OID of 7 the check below could not tell the given entry from the object's own.
  ASSERT_NE(destroyedObject.MyOID(), 7u);
  destroyedObject.RegisterServiceEntry({7, 4}, "Some.Service");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Word(requests[0].message, 1), 7);
  EXPECT_EQ(Word(requests[0].message, 2), 4);
  EXPECT_EQ(TextAt(requests[0].message, 12), "Some.Service");
}

std::vector<uint8_t> DestroyMessage() {
  return WordBytes({0, 0, 0});
}

TEST_F(ServiceManagerProxyTest, DestroyCleansUpBeforeItRepliesWithTheStatusOfOnDestroy) {
  for (OStatus answer : {StatusOk, StatusFailed}) {
    // Each pass counts its own calls, so the record of the previous one has to go.
    kernel.ClearRecord();
    destroyedObject.answer = answer;
    testkit::Delivery d =
        kernel.Deliver(&LifecycleEntry<destroyedObject, &OObject::HandleDestroy>, DestroyMessage());
    EXPECT_TRUE(d.exited);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0], WordBytes({2, answer}));

    // Keeps the two kinds of call whose order matters and drops others, such as name lookups.
    std::vector<std::string> order;
    for (const auto& call : kernel.Calls()) {
      if (call.slot == KernelSlot::Call || call.slot == KernelSlot::Reply)
        order.push_back(call.Name());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Call", "Reply"})) << answer;
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kServiceManagerOID, 5, 8, 8}));
    EXPECT_EQ(requests[0].message, WordBytes({4, static_cast<int32_t>(destroyedObject.MyOID())}));
  }
}

// The answers are chosen to differ from what the clean-up yields: StatusFailed against
// StatusNoSystemObject, then StatusOk against the StatusFailed of a failed Call. A matching reply
// can thus only come from OnDestroy.
TEST_F(ServiceManagerProxyTest, DestroyRepliesWhenTheServiceManagerIsAbsentOrFails) {
  kernel.RemoveObject("OServiceManager");
  destroyedObject.answer = StatusFailed;
  testkit::Delivery d =
      kernel.Deliver(&LifecycleEntry<destroyedObject, &OObject::HandleDestroy>, DestroyMessage());
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], WordBytes({2, StatusFailed}));
  EXPECT_TRUE(Requests().empty());

  kernel.AddObject("OServiceManager", kServiceManagerOID);
  kernel.FailNext(KernelSlot::Call, -7);
  destroyedObject.answer = StatusOk;
  d = kernel.Deliver(&LifecycleEntry<destroyedObject, &OObject::HandleDestroy>, DestroyMessage());
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], WordBytes({2, StatusOk}));
}

}  // namespace
