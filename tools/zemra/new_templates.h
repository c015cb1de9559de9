// The files of a project that `zemra new` makes (new_command.cpp). @NAME@ becomes the image's
// name, @CLASS@ the same with a capital first letter. A test builds and runs this project
// against the installed package, so what it says here is what a new user gets.
#pragma once

#include <string_view>

namespace zemra::tool {

// One file of the new project, before its placeholders are replaced. NewProject runs both members
// through Fill, so @NAME@ and @CLASS@ work in a path as well as in a text. The views own nothing:
// here they look at string literals, which live as long as the program, and a view of anything
// shorter-lived would dangle.
struct ProjectFile {
  std::string_view path;
  // Written as it stands apart from the placeholders, newlines included. The text begins right
  // behind the opening parenthesis, or the file would start with an empty line. A raw literal of
  // this form ends at the first closing parenthesis followed directly by a double quote, so a text
  // that needs that pair must use a delimiter of its own.
  std::string_view text;
};

// The files depend on each other. The header declares the object that the unit file defines, and
// CMakeLists.txt compiles the same ${sources} into the image and into its test, so the test drives
// the very code that is shipped. The object's name is @NAME@ with Object behind it, which keeps it
// apart from the class even when NAME already starts with a capital. Entry 4 is the first selector
// after the lifecycle's 0 to 3. A file added or renamed here also has to change in the list of
// new_command_test.cpp and in the README text.
inline constexpr ProjectFile kProjectFiles[] = {
    {"CMakeLists.txt",
     R"(# @NAME@.so, an object image, and its unit test. Configure with the folder Zemra is installed
# in on CMAKE_PREFIX_PATH:  cmake -S . -B build -DCMAKE_PREFIX_PATH=/where/zemra/is
cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES CXX)

find_package(Zemra CONFIG REQUIRED)
set(sources @NAME@.cpp @NAME@_unit.cpp)
zemra_add_image(@NAME@ SOURCES ${sources})

find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(@NAME@_test @NAME@_test.cpp ${sources})
target_link_libraries(@NAME@_test PRIVATE
  Zemra::testkit_peers Zemra::testkit Zemra::image GTest::gtest_main)
gtest_discover_tests(@NAME@_test)
)"},
    {"@NAME@.h",
     R"(// @CLASS@: the one object of the image @NAME@.so. It says each step of its lifecycle to
// the system logger, and counts the messages that other objects send to its entry 4.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/types.h"

class @CLASS@ : public OObject {
 public:
  static constexpr int32_t kGreetEntry = 4;

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;
  OStatus OnDestroy(const OLifecycleEvent& event) override;

  // Entry 4: any message; the sender is the one the kernel names.
  void OnGreet(const void* message, OID sender);

  int32_t greetings = 0;
};

extern @CLASS@ @NAME@Object;
)"},
    {"@NAME@.cpp", R"(#include "@NAME@.h"

#include "platform/system_log.h"

OStatus @CLASS@::OnInitialize(const OLifecycleEvent&) {
  SystemLog(0, "@NAME@: initialised");
  return StatusOk;
}

OStatus @CLASS@::OnStart(const OLifecycleEvent&) {
  SystemLog(0, "@NAME@: started");
  return StatusOk;
}

OStatus @CLASS@::OnStop(const OLifecycleEvent&) {
  SystemLog(0, "@NAME@: stopped after %d greetings", greetings);
  return StatusOk;
}

OStatus @CLASS@::OnDestroy(const OLifecycleEvent&) {
  return StatusOk;
}

void @CLASS@::OnGreet(const void*, OID sender) {
  ++greetings;
  SystemLog(0, "@NAME@: greeted by 0x%x", static_cast<unsigned>(sender));
}
)"},
    {"@NAME@_unit.cpp",
     R"(// The image's application unit: its object, then its entry table. The lifecycle rows are
// selectors 0 to 3; EntryRows adds the row {-1, StartupEntry} that ends every table.
#include "@NAME@.h"
#include "runtime/entry_rows.h"

@CLASS@ @NAME@Object;

namespace {

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<@NAME@Object>(),
              {{@CLASS@::kGreetEntry, &MessageEntry<@NAME@Object, &@CLASS@::OnGreet>}})};

}  // namespace
)"},
    {"@NAME@_test.cpp",
     R"(// @CLASS@ in one process: the test kit plays the kernel, a stock peer the system logger.
#include "@NAME@.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/lifecycle_event.h"
#include "testkit/image_messages.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"

namespace {

class @CLASS@Test : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StartImage();  // registers the entry table, once; then a fresh kernel
    logger.Install();       // the peers answer by name from here on
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StockLogger logger;
};

TEST_F(@CLASS@Test, EachLifecycleStepIsLoggedAndAnsweredTwoZero) {
  for (int32_t selector : {kInitializeSelector, kStartSelector, kStopSelector, kDestroySelector}) {
    testkit::Delivery d = kernel.DeliverTo(selector, testkit::LifecycleMessage());
    EXPECT_TRUE(d.exited);
    EXPECT_EQ(d.replies, (std::vector<std::vector<uint8_t>>{testkit::StatusReply(StatusOk)}));
  }
  EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"@NAME@: initialised", "@NAME@: started",
                                                      "@NAME@: stopped after 0 greetings"}));
  EXPECT_TRUE(logger.Malformed().empty());
}

TEST_F(@CLASS@Test, AGreetingIsCountedWithItsSender) {
  const int32_t before = @NAME@Object.greetings;
  testkit::Delivery d =
      kernel.DeliverTo(@CLASS@::kGreetEntry, std::vector<uint8_t>{7, 0, 0, 0}, 0x4321);
  EXPECT_TRUE(d.exited);
  EXPECT_TRUE(d.replies.empty());
  EXPECT_EQ(@NAME@Object.greetings, before + 1);
  EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"@NAME@: greeted by 0x4321"}));
}

}  // namespace
)"},
    {"@NAME@.connect",
     R"(# Which observer joins which subject: one SUBJECT OBSERVER pair of service names a line, and
# "pin NAME OBJECT" for a name that only OBJECT may register. @NAME@ registers no name yet;
# once it registers an observer under its connect entry (OObject::RegisterServiceEntry),
# a line such as this one joins it with the blinker:
#   LampPulser.Blink.OCommandVectorData.S  @CLASS@.Input.O
# Without --connect, a run joins the blinker with the virtual robot.
)"},
    {"README.md", R"(# @NAME@

An object image for Zemra, made by `zemra new @NAME@`.

```
cmake -S . -B build -DCMAKE_PREFIX_PATH=/where/zemra/is   # not needed for a prefix on the path
cmake --build build
ctest --test-dir build                                     # the unit test, on the test kit
zemra run build/@NAME@.so --connect @NAME@.connect --for 10s
```

- `@NAME@.h`, `@NAME@.cpp`: the object, an `OObject` whose lifecycle operations log a line each.
- `@NAME@_unit.cpp`: the image's object and its entry table.
- `@NAME@_test.cpp`: its unit test, with the test kit and a stock system logger.
- `@NAME@.connect`: which observer joins which subject when it runs.

The guide to writing, testing and running objects is `docs/guide.md` of Zemra.
)"},
};

}  // namespace zemra::tool
