/*
 * Checks the table rows at compile time and the entries behind them at run time. The scripted
 * kernel delivers a message to an entry, the entry runs a handler on the shared counter or a free
 * function, and the delivery reports the replies and whether the entry exited. Handlers leave the
 * word they read in a variable, which the tests compare with the word sent.
 */
#include "runtime/entry_rows.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace {

constexpr OID kSender = 0x42;
constexpr OID kServiceManager = 0x60;

// Stands in for an image's object: its handlers store what they were given, and Take returns
// whatever status a test has put in answer.
class Counter : public OObject {
 public:
  OStatus Take(const void* message, OID sender) {
    seenWord = ReadWord(message, 0);
    seenSender = sender;
    return answer;
  }
  void Note(const void* message) { seenWord = ReadWord(message, 0); }
  OStatus OnDestroy(const OLifecycleEvent&) override {
    ++destroys;
    return StatusOk;
  }

  uint32_t seenWord = 0;
  OID seenSender = kNoOID;
  OStatus answer = StatusOk;
  int destroys = 0;
};

// The entry templates take the object as a reference argument, so it needs static storage and is
// shared by the tests.
Counter counter;
uint32_t freeWord = 0;

OStatus FreeTake(const void* message) {
  freeWord = ReadWord(message, 0);
  return StatusRefused;
}
void FreeNote(const void* message) {
  freeWord = ReadWord(message, 0);
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

void Dummy(const void*) {}

// Four lifecycle rows, two own rows and the end row make 7, with the own rows at indexes 4 and 5.
constexpr auto kRows = EntryRows(LifecycleRows<counter>(), {{4, &Dummy}, {9, &Dummy}});
static_assert(kRows.size() == 7);
static_assert(kRows[0].selector == 0 && kRows[3].selector == 3);
static_assert(kRows[0].entry == &LifecycleEntry<counter, &OObject::HandleInitialize>);
static_assert(kRows[3].entry == &LifecycleEntry<counter, &OObject::HandleDestroy>);
static_assert(kRows[4].selector == 4 && kRows[5].selector == 9 && kRows[5].entry == &Dummy);
static_assert(kRows[6].selector == -1 && kRows[6].entry == &StartupEntry);
static_assert(LifecycleRows<counter, ODestroy::kLocal>()[3].entry == &LocalDestroyEntry<counter>);
// With no parts, the table is still a valid one: it holds just the end row.
static_assert(EntryRows().size() == 1 && EntryRows()[0].selector == -1);

// Clears the shared counter and freeWord as well as the kernel, so no test sees values from an
// earlier one.
class EntryRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    counter.seenWord = 0;
    counter.seenSender = kNoOID;
    counter.answer = StatusOk;
    counter.destroys = 0;
    freeWord = 0;
  }
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

TEST_F(EntryRowsTest, HandlerGetsMessageAndSenderAndItsStatusIsReplied) {
  for (OStatus answer : {StatusOk, StatusRefused, StatusWrongMessage}) {
    counter.answer = answer;
    testkit::Delivery d =
        kernel.Deliver(&MessageEntry<counter, &Counter::Take>, Words({77, 1}), kSender);
    EXPECT_TRUE(d.exited);
    EXPECT_EQ(counter.seenWord, 77u);
    EXPECT_EQ(counter.seenSender, kSender);
    ASSERT_EQ(d.replies.size(), 1u) << answer;
    // The status travels as the second word, after the message word 2; a refusal is replied just
    // like a success.
    EXPECT_EQ(d.replies[0], Words({2, static_cast<uint32_t>(answer)}));
  }
}

TEST_F(EntryRowsTest, EachHandlerShapeRunsEndsWithExitEntryAndRepliesOnlyAStatus) {
  struct Case {
    const char* name;
    OEntryFunction entry;
    const uint32_t* seen;
    bool replies;
  };
  const Case cases[] = {
      {"member", &MessageEntry<counter, &Counter::Note>, &counter.seenWord, false},
      {"free", &MessageEntry<&FreeNote>, &freeWord, false},
      {"free with status", &MessageEntry<&FreeTake>, &freeWord, true},
  };
  for (const Case& c : cases) {
    // Without this, the 55 that an earlier case left in seenWord or freeWord could pass for this
    // case's result.
    SetUp();
    testkit::Delivery d = kernel.Deliver(c.entry, Words({55}), kSender);
    EXPECT_TRUE(d.exited) << c.name;
    EXPECT_FALSE(d.returned) << c.name;
    EXPECT_EQ(*c.seen, 55u) << c.name;
    EXPECT_EQ(d.replies.size(), c.replies ? 1u : 0u) << c.name;
  }
}

// Both variants run OnDestroy once and reply {2, 0}. They differ in the kernel calls: one with
// kDropServiceEntries, none with kLocal, even though a service manager is registered.
TEST_F(EntryRowsTest, LocalDestroyRepliesWithoutAskingTheServiceManager) {
  kernel.AddObject("OServiceManager", kServiceManager);
  struct Case {
    ODestroy destroy;
    size_t cleanUps;
  };
  const Case cases[] = {{ODestroy::kDropServiceEntries, 1}, {ODestroy::kLocal, 0}};
  for (const Case& c : cases) {
    kernel.ClearRecord();
    counter.destroys = 0;
    OEntryFunction destroy = c.destroy == ODestroy::kLocal
                                 ? LifecycleRows<counter, ODestroy::kLocal>()[3].entry
                                 : LifecycleRows<counter>()[3].entry;
    testkit::Delivery d = kernel.Deliver(destroy, Words({0, 0, 0}));
    EXPECT_TRUE(d.exited);
    EXPECT_EQ(counter.destroys, 1);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0], Words({2, 0}));
    EXPECT_EQ(kernel.CallsTo(KernelSlot::Call).size(), c.cleanUps);
  }
}

}  // namespace
