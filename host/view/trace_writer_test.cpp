// The trace file read back as JSON: every event of the format with its fields, names that hold
// any byte, times written exactly, a file larger than the writer's buffer, and a file that
// cannot be made.
#include "host/view/trace_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/base/result_testing.h"
#include "testkit/test_folder.h"

namespace zemra::view {
namespace {

using Json = nlohmann::json;

// Parsing is set not to throw: malformed text gives a discarded value, which is no object, so the
// callers' is_object check fails with a message instead of an exception.
Json ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

// Sender 256, receiver 257, selector 3, size 40, flow 9. Sent at 1234567 ns, which is 1234.567 in
// the file's microseconds; handled from 2000.001 for 2500001 - 2000001 = 500000 ns, that is 500.
TracedMessage Traced(std::string_view name, int64_t command) {
  return {name, 256, 257, 3, 40, 9, 1'234'567, 2'000'001, 2'500'001, command};
}

TEST(TraceWriterTest, WritesThreadsAndMessagesAsTraceEvents) {
  const testkit::TestFolder folder("trace-writer");
  const std::string path = folder.Path("trace.json");
  {
    Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open(path);
    ASSERT_TRUE(IsOk(opened));
    TraceWriter& trace = *opened.value();
    trace.NameThread(256, "OServiceManager");
    trace.Message(Traced("MsgControl", 7));
    trace.Message(Traced("Timer", -1));
    // Closed by hand, to check its status and to try a message on a closed writer that still
    // exists.
    EXPECT_TRUE(IsOk(trace.Close()));
    trace.Message(Traced("late", -1));  // after Close: nothing
  }
  const Json document = ReadTrace(path);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.value("displayTimeUnit", ""), "ns");
  const Json& events = document.at("traceEvents");
  // One thread name and three events for each of two messages. The late message would make it ten.
  ASSERT_EQ(events.size(), 1u + 3 + 3);

  EXPECT_EQ(events[0], Json::parse(R"({"name":"thread_name","ph":"M","pid":1,"tid":256,
                                        "args":{"name":"OServiceManager"}})"));
  const Json send = events[1];
  EXPECT_EQ(send.at("ph"), "s");
  EXPECT_EQ(send.at("name"), "MsgControl");
  EXPECT_EQ(send.at("id"), 9);
  EXPECT_EQ(send.at("tid"), 256);
  EXPECT_DOUBLE_EQ(send.at("ts").get<double>(), 1234.567);
  const Json handled = events[2];
  EXPECT_EQ(handled.at("ph"), "X");
  EXPECT_EQ(handled.at("tid"), 257);
  EXPECT_DOUBLE_EQ(handled.at("ts").get<double>(), 2000.001);
  EXPECT_DOUBLE_EQ(handled.at("dur").get<double>(), 500.0);
  // Compared as a whole, so an extra field fails as well as a missing one.
  EXPECT_EQ(handled.at("args"),
            Json::parse(R"({"sender":256,"receiver":257,"selector":3,"size":40,"command":7})"));
  const Json delivered = events[3];
  EXPECT_EQ(delivered.at("ph"), "f");
  EXPECT_EQ(delivered.at("bp"), "e");
  EXPECT_EQ(delivered.at("id"), 9);
  EXPECT_EQ(delivered.at("tid"), 257);
  // A message without a command word has no command field.
  EXPECT_FALSE(events[5].at("args").contains("command")) << events[5];
}

TEST(TraceWriterTest, AReplyIsAnInstantOnTheReplierWithAFlowToTheWaiter) {
  const testkit::TestFolder folder("trace-writer-reply");
  const std::string path = folder.Path("trace.json");
  {
    Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open(path);
    ASSERT_TRUE(IsOk(opened));
    // No Close here: the writer's destructor at the end of the block completes the file. The time
    // of 3000500 ns is expected as 3000.5.
    opened.value()->Reply({"MsgConnect", 257, 256, 5, 8, 9, 3'000'500});
  }
  // Copied out of the document, which is a temporary and gone after this statement.
  const Json events = ReadTrace(path).at("traceEvents");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json::parse(R"({"name":"Reply to MsgConnect","cat":"reply","ph":"i",
                                        "s":"t","pid":1,"tid":257,"ts":3000.5,
                                        "args":{"from":257,"to":256,"selector":5,"size":8}})"));
  EXPECT_EQ(events[1].at("ph"), "s");
  EXPECT_EQ(events[1].at("tid"), 257);
  EXPECT_EQ(events[2].at("ph"), "f");
  EXPECT_EQ(events[2].at("tid"), 256);
  // The two ends must agree in category, id and time; only the phase and the thread differ.
  for (const Json& flow : {events[1], events[2]}) {
    EXPECT_EQ(flow.at("cat"), "reply");
    EXPECT_EQ(flow.at("id"), 9);
    EXPECT_DOUBLE_EQ(flow.at("ts").get<double>(), 3000.5);
  }
}

TEST(TraceWriterTest, NamesWithAnyBytesStayValidJson) {
  struct Case {
    // The name as given to the writer, and below it the one a JSON reader must get back. They
    // differ only where the bytes are not UTF-8.
    std::string name;
    std::string read;
  } cases[] = {
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash", "back\\slash"},
      {"line\nbreak\x01", "line\nbreak\x01"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // not UTF-8: replaced
  };
  const testkit::TestFolder folder("trace-writer-names");
  for (const Case& c : cases) {
    // The same file for every case: opening it truncates it, and the writer of the case before is
    // already destroyed.
    const std::string path = folder.Path("names.json");
    {
      Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open(path);
      ASSERT_TRUE(IsOk(opened));
      opened.value()->NameThread(1, c.name);
      opened.value()->Message(Traced(c.name, -1));
    }
    const Json document = ReadTrace(path);
    ASSERT_TRUE(document.is_object()) << c.read;
    const Json& events = document.at("traceEvents");
    ASSERT_EQ(events.size(), 4u) << c.read;
    EXPECT_EQ(events[0].at("args").at("name"), c.read);
    // Event 0 is itself named "thread_name" and holds the given name in its args. The message's
    // three events carry it as their own name.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(events[i].at("name"), c.read) << i;
  }
}

// Every event of a few writes, whole: the file parses and holds exactly these events with
// exactly these values, and each time stands in the file as exact decimal microseconds.
TEST(TraceWriterTest, EachWriteGivesExactlyItsEventsAndValues) {
  // In nanoseconds, the unit of the times passed to the writer.
  constexpr uint64_t kHour = 3'600'000'000'000;
  struct Case {
    const char* what;
    std::function<void(TraceWriter&)> write;
    // Compared after parsing, so spaces, field order and the way a character is escaped do not
    // matter here.
    const char* events;                   // the traceEvents array
    // Looked for in the raw text, because parsing hides how a number was written: 5 and 5.0
    // compare equal as JSON. Empty when the case has nothing to add.
    std::vector<std::string> texts = {};  // as they stand in the file
  };
  const Case cases[] = {
      {"a message at time 0",
       [](TraceWriter& t) {
         // Sent, started and ended at 0: the times are written as a bare 0 and the duration is not
         // left out.
         t.Message({"MsgNotify", 256, 257, 12, 40, 1, 0, 0, 0});
       },
       R"([{"name":"MsgNotify","cat":"message","ph":"s","id":1,"pid":1,"tid":256,"ts":0},
           {"name":"MsgNotify","cat":"message","ph":"X","pid":1,"tid":257,"ts":0,"dur":0,
            "args":{"sender":256,"receiver":257,"selector":12,"size":40}},
           {"name":"MsgNotify","cat":"message","ph":"f","bp":"e","id":1,"pid":1,"tid":257,
            "ts":0}])",
       {R"("ts":0})", R"("ts":0,"dur":0,)"}},
      {"times below a microsecond",
       [](TraceWriter& t) {
         // Sent at 1 ns, handled from 999 to 1000 ns. The zeros after the point must be kept: 1 ns
         // is 0.001, and so is the duration.
         t.Message({"Timer", 0, 300, 8, 16, 2, 1, 999, 1'000});
       },
       R"([{"name":"Timer","cat":"message","ph":"s","id":2,"pid":1,"tid":0,"ts":0.001},
           {"name":"Timer","cat":"message","ph":"X","pid":1,"tid":300,"ts":0.999,"dur":0.001,
            "args":{"sender":0,"receiver":300,"selector":8,"size":16}},
           {"name":"Timer","cat":"message","ph":"f","bp":"e","id":2,"pid":1,"tid":300,
            "ts":0.999}])",
       {R"("ts":0.001})", R"("ts":0.999,"dur":0.001,)"}},
      {"hours, to the nanosecond",
       [](TraceWriter& t) {
         // The start, 3 hours and 20 ns, is 10800000000.02 with its last zero dropped. The
         // duration is 2 hours and 123450 - 20 = 123430 ns, so 7200000123.43. The flow id, 2 to
         // the 40th, does not fit in 32 bits, and the selector is negative.
         t.Message({"type 1000", 7, 8, -1, 4, 1ull << 40, 3 * kHour + 1, 3 * kHour + 20,
                    5 * kHour + 123'450});
       },
       R"([{"name":"type 1000","cat":"message","ph":"s","id":1099511627776,"pid":1,"tid":7,
            "ts":10800000000.001},
           {"name":"type 1000","cat":"message","ph":"X","pid":1,"tid":8,"ts":10800000000.02,
            "dur":7200000123.43,"args":{"sender":7,"receiver":8,"selector":-1,"size":4}},
           {"name":"type 1000","cat":"message","ph":"f","bp":"e","id":1099511627776,"pid":1,
            "tid":8,"ts":10800000000.02}])",
       {R"("ts":10800000000.001})", R"("ts":10800000000.02,"dur":7200000123.43,)"}},
      {"durations of whole and part microseconds, and none for an end before the start",
       [](TraceWriter& t) {
         // 4000000000 - 5000 = 3999995000 ns, whole microseconds: 3999995 without a point.
         t.Message({"MsgReady", 1, 2, 3, 24, 4, 5'000, 5'000, 4'000'000'000});
         // 4995251 - 5001 = 4990250 ns, so 4990.25.
         t.Message({"MsgReady", 2, 1, 3, 24, 5, 5'000, 5'001, 4'995'251});
         // Ends 1000 ns before it starts. The duration becomes 0 instead of wrapping round, and
         // the start stays at 9.
         t.Message({"MsgReady", 1, 2, 3, 24, 6, 9'000, 9'000, 8'000});
       },
       R"([{"name":"MsgReady","cat":"message","ph":"s","id":4,"pid":1,"tid":1,"ts":5},
           {"name":"MsgReady","cat":"message","ph":"X","pid":1,"tid":2,"ts":5,"dur":3999995,
            "args":{"sender":1,"receiver":2,"selector":3,"size":24}},
           {"name":"MsgReady","cat":"message","ph":"f","bp":"e","id":4,"pid":1,"tid":2,"ts":5},
           {"name":"MsgReady","cat":"message","ph":"s","id":5,"pid":1,"tid":2,"ts":5},
           {"name":"MsgReady","cat":"message","ph":"X","pid":1,"tid":1,"ts":5.001,
            "dur":4990.25,"args":{"sender":2,"receiver":1,"selector":3,"size":24}},
           {"name":"MsgReady","cat":"message","ph":"f","bp":"e","id":5,"pid":1,"tid":1,
            "ts":5.001},
           {"name":"MsgReady","cat":"message","ph":"s","id":6,"pid":1,"tid":1,"ts":9},
           {"name":"MsgReady","cat":"message","ph":"X","pid":1,"tid":2,"ts":9,"dur":0,
            "args":{"sender":1,"receiver":2,"selector":3,"size":24}},
           {"name":"MsgReady","cat":"message","ph":"f","bp":"e","id":6,"pid":1,"tid":2,"ts":9}])",
       {R"("dur":3999995,)", R"("dur":4990.25,)"}},
      {"the command word, present (0 too) and absent",
       [](TraceWriter& t) {
         // Command 0 has to appear; a test for nonzero in the writer would lose it.
         t.Message({"MsgControl", 1, 2, 5, 8, 1, 0, 0, 0, 0});
         // Larger than a signed 32-bit number holds, so the command has to stay 64 bits wide up to
         // the file.
         t.Message({"MsgControl", 1, 2, 5, 8, 2, 0, 0, 0, 4'000'000'000});
         t.Message({"MsgControl", 1, 2, 5, 8, 3, 0, 0, 0, -1});
       },
       R"([{"name":"MsgControl","cat":"message","ph":"s","id":1,"pid":1,"tid":1,"ts":0},
           {"name":"MsgControl","cat":"message","ph":"X","pid":1,"tid":2,"ts":0,"dur":0,
            "args":{"sender":1,"receiver":2,"selector":5,"size":8,"command":0}},
           {"name":"MsgControl","cat":"message","ph":"f","bp":"e","id":1,"pid":1,"tid":2,"ts":0},
           {"name":"MsgControl","cat":"message","ph":"s","id":2,"pid":1,"tid":1,"ts":0},
           {"name":"MsgControl","cat":"message","ph":"X","pid":1,"tid":2,"ts":0,"dur":0,
            "args":{"sender":1,"receiver":2,"selector":5,"size":8,"command":4000000000}},
           {"name":"MsgControl","cat":"message","ph":"f","bp":"e","id":2,"pid":1,"tid":2,"ts":0},
           {"name":"MsgControl","cat":"message","ph":"s","id":3,"pid":1,"tid":1,"ts":0},
           {"name":"MsgControl","cat":"message","ph":"X","pid":1,"tid":2,"ts":0,"dur":0,
            "args":{"sender":1,"receiver":2,"selector":5,"size":8}},
           {"name":"MsgControl","cat":"message","ph":"f","bp":"e","id":3,"pid":1,"tid":2,
            "ts":0}])"},
      {"a reply, twice, and the message it answers",
       [](TraceWriter& t) {
         // Equal replies are not merged: each gives its own three events, and the name used again
         // must come out the same.
         for (int i = 0; i < 2; ++i) t.Reply({"MsgConnect", 257, 0, 6, 8, 9, 7'000'010});
         // Has the name and flow id of the replies. It must not pick up their "Reply to " prefix,
         // and its category "message" keeps its flow apart from theirs.
         t.Message({"MsgConnect", 0, 257, 6, 12, 9, 1'000, 2'000, 3'000});
       },
       R"([{"name":"Reply to MsgConnect","cat":"reply","ph":"i","s":"t","pid":1,"tid":257,
            "ts":7000.01,"args":{"from":257,"to":0,"selector":6,"size":8}},
           {"name":"Reply to MsgConnect","cat":"reply","ph":"s","id":9,"pid":1,"tid":257,
            "ts":7000.01},
           {"name":"Reply to MsgConnect","cat":"reply","ph":"f","bp":"e","id":9,"pid":1,"tid":0,
            "ts":7000.01},
           {"name":"Reply to MsgConnect","cat":"reply","ph":"i","s":"t","pid":1,"tid":257,
            "ts":7000.01,"args":{"from":257,"to":0,"selector":6,"size":8}},
           {"name":"Reply to MsgConnect","cat":"reply","ph":"s","id":9,"pid":1,"tid":257,
            "ts":7000.01},
           {"name":"Reply to MsgConnect","cat":"reply","ph":"f","bp":"e","id":9,"pid":1,"tid":0,
            "ts":7000.01},
           {"name":"MsgConnect","cat":"message","ph":"s","id":9,"pid":1,"tid":0,"ts":1},
           {"name":"MsgConnect","cat":"message","ph":"X","pid":1,"tid":257,"ts":2,"dur":1,
            "args":{"sender":0,"receiver":257,"selector":6,"size":12}},
           {"name":"MsgConnect","cat":"message","ph":"f","bp":"e","id":9,"pid":1,"tid":257,
            "ts":2}])",
       {R"("ts":7000.01,"args")"}},
      {"names with quotes, backslashes, control characters and bytes that are not UTF-8",
       [](TraceWriter& t) {
         // The quote, the backslash and the control characters below 0x20 must be escaped in JSON.
         // 0x7f need not be, and either form passes.
         t.NameThread(5, "say \"hi\"\\\n\x01\x7f");
         // The lone 0xff becomes one replacement character. The first two bytes of a three-byte
         // sequence, cut off by the end of the name, become one together, not two.
         t.NameThread(6, "bad \xff, cut \xe2\x82");
         // The size of 0 is written like any other, and the escaping has to work behind the "Reply
         // to " prefix too.
         t.Reply({"q\"\\\t", 5, 6, 1, 0, 3, 0});
         // An overlong encoding of a slash. Neither byte can be part of valid UTF-8 here, so each
         // gets its own replacement character.
         t.Reply({"\xc0\xaf over", 5, 6, 1, 0, 4, 0});
       },
       R"([{"name":"thread_name","ph":"M","pid":1,"tid":5,
            "args":{"name":"say \"hi\"\\\n\u0001\u007f"}},
           {"name":"thread_name","ph":"M","pid":1,"tid":6,
            "args":{"name":"bad \ufffd, cut \ufffd"}},
           {"name":"Reply to q\"\\\t","cat":"reply","ph":"i","s":"t","pid":1,"tid":5,"ts":0,
            "args":{"from":5,"to":6,"selector":1,"size":0}},
           {"name":"Reply to q\"\\\t","cat":"reply","ph":"s","id":3,"pid":1,"tid":5,"ts":0},
           {"name":"Reply to q\"\\\t","cat":"reply","ph":"f","bp":"e","id":3,"pid":1,"tid":6,
            "ts":0},
           {"name":"Reply to \ufffd\ufffd over","cat":"reply","ph":"i","s":"t","pid":1,"tid":5,
            "ts":0,"args":{"from":5,"to":6,"selector":1,"size":0}},
           {"name":"Reply to \ufffd\ufffd over","cat":"reply","ph":"s","id":4,"pid":1,"tid":5,
            "ts":0},
           {"name":"Reply to \ufffd\ufffd over","cat":"reply","ph":"f","bp":"e","id":4,"pid":1,
            "tid":6,"ts":0}])"},
  };
  const testkit::TestFolder folder("trace-writer-events");
  int index = 0;
  for (const Case& c : cases) {
    // A file for each case, numbered in the order of the table.
    const std::string path = folder.Path("events" + std::to_string(index++) + ".json");
    {
      Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open(path);
      ASSERT_TRUE(IsOk(opened));
      // The writer is destroyed at the end of this block, which ends the document and flushes it.
      // Reading before that would find it cut short.
      c.write(*opened.value());
    }
    // Kept as text, since it is used twice: parsed for the events and searched for the exact
    // spellings.
    const std::string text = testkit::ReadWholeFile(path);
    const Json document = Json::parse(text, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.what << "\n" << text;
    // Equality of the whole arrays also covers the number of events and their order.
    EXPECT_EQ(document.at("traceEvents"), Json::parse(c.events))
        << c.what << "\n"
        << document.at("traceEvents").dump(1);
    for (const std::string& expected : c.texts) {
      EXPECT_NE(text.find(expected), std::string::npos) << c.what << ": " << expected;
    }
  }
}

// Far more than the writer's buffer holds, and one name longer than all of it: every event
// arrives whole and in order.
TEST(TraceWriterTest, AFileLargerThanTheBufferArrivesWhole) {
  const testkit::TestFolder folder("trace-writer-large");
  const std::string path = folder.Path("large.json");
  // Put in the middle of the run, so that there are shorter events both before and behind it.
  const std::string longName(200'000, 'n');
  const std::string names[] = {"MsgNotify", "MsgReady", "type 77"};
  constexpr uint32_t kMessages = 4000;
  // Names go round by i % 3, except message 2000, which gets the long one. Writing and checking
  // both use this function, so they cannot disagree.
  const auto nameOf = [&](uint32_t i) -> const std::string& {
    return i == kMessages / 2 ? longName : names[i % 3];
  };
  {
    Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open(path);
    ASSERT_TRUE(IsOk(opened));
    for (uint32_t i = 0; i < kMessages; ++i) {
      // Nearly every value comes from i, so a lost or swapped event shows. Message 1 is sent at
      // 1001 ns, starts at 1004 and ends at 1008.
      opened.value()->Message(
          {nameOf(i), i, i + 1, 0, i, i, i * 1'001ull, i * 1'001ull + 3, i * 1'001ull + 7});
    }
  }
  const Json document = ReadTrace(path);
  ASSERT_TRUE(document.is_object());
  const Json& events = document.at("traceEvents");
  ASSERT_EQ(events.size(), 3u * kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    for (uint32_t e = 0; e < 3; ++e) {
      // Message i owns events 3i to 3i + 2: the send, the handling and the delivery.
      const Json& event = events[3 * i + e];
      ASSERT_EQ(event.at("name"), nameOf(i)) << i;
      // The send has the sent time, the other two the start 3 ns later. Event 7, with i = 2 and e
      // = 1, is at 2.002 + 0.003 = 2.005.
      ASSERT_DOUBLE_EQ(event.at("ts").get<double>(), i * 1.001 + (e == 0 ? 0 : 0.003)) << i;
    }
    // Only the handling event has args, hence the + 1.
    ASSERT_EQ(events[3 * i + 1].at("args").at("size"), i);
  }
}

TEST(TraceWriterTest, AFileThatCannotBeMadeIsAnErrorNamingIt) {
  // The folder does not exist, and creating a file does not create its folder.
  Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open("/nonexistent-dir/t.json");
  ASSERT_FALSE(opened.ok());
  // rfind from position 0 tests for a prefix. The system's own reason follows it and is left open.
  EXPECT_EQ(opened.error().message.rfind("/nonexistent-dir/t.json: cannot create: ", 0), 0u)
      << opened.error().message;
}

// A full disk: the trace is not whole, and Close says so, whether the bytes were refused at
// the last flush or at one before it.
TEST(TraceWriterTest, AFileThatRefusesItsBytesIsAnErrorAtClose) {
  for (const uint32_t messages : {1u, 5000u}) {
    // On Linux this device opens like a file and refuses every write for lack of space, so Open
    // succeeds and the failure can only show later.
    Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open("/dev/full");
    ASSERT_TRUE(IsOk(opened));
    TraceWriter& trace = *opened.value();
    // Message returns nothing, so a refused write goes unnoticed in this loop. The error is held
    // until Close.
    for (uint32_t i = 0; i < messages; ++i) trace.Message(Traced("MsgNotify", -1));
    const Status closed = trace.Close();
    ASSERT_FALSE(closed.ok()) << messages;
    // The reason must be that of the write that failed, even when thousands of messages came after
    // it.
    EXPECT_EQ(closed.error().Text(), "/dev/full: cannot write: No space left on device")
        << messages;
    // The status of the first Close is kept, so asking again cannot turn a failure into success.
    EXPECT_FALSE(trace.Close().ok()) << "a second Close says the same";
  }
}

}  // namespace
}  // namespace zemra::view
