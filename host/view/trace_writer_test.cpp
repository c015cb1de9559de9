// The trace file read back as JSON: every event of the format with its fields, names that hold
// any byte, and a file that cannot be made.
#include "host/view/trace_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "host/base/result_testing.h"
#include "testkit/test_folder.h"

namespace zemra::view {
namespace {

using Json = nlohmann::json;

Json ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

TracedMessage Traced(std::string name, int64_t command) {
  return {std::move(name), 256, 257, 3, 40, 9, 1'234'567, 2'000'001, 2'500'001, command};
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
    trace.Close();
    trace.Message(Traced("late", -1));  // after Close: nothing
  }
  const Json document = ReadTrace(path);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.value("displayTimeUnit", ""), "ns");
  const Json& events = document.at("traceEvents");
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
    opened.value()->Reply({"MsgConnect", 257, 256, 5, 8, 9, 3'000'500});
  }
  const Json events = ReadTrace(path).at("traceEvents");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json::parse(R"({"name":"Reply to MsgConnect","cat":"reply","ph":"i",
                                        "s":"t","pid":1,"tid":257,"ts":3000.5,
                                        "args":{"from":257,"to":256,"selector":5,"size":8}})"));
  EXPECT_EQ(events[1].at("ph"), "s");
  EXPECT_EQ(events[1].at("tid"), 257);
  EXPECT_EQ(events[2].at("ph"), "f");
  EXPECT_EQ(events[2].at("tid"), 256);
  for (const Json& flow : {events[1], events[2]}) {
    EXPECT_EQ(flow.at("cat"), "reply");
    EXPECT_EQ(flow.at("id"), 9);
    EXPECT_DOUBLE_EQ(flow.at("ts").get<double>(), 3000.5);
  }
}

TEST(TraceWriterTest, NamesWithAnyBytesStayValidJson) {
  struct Case {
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
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(events[i].at("name"), c.read) << i;
  }
}

TEST(TraceWriterTest, AFileThatCannotBeMadeIsAnErrorNamingIt) {
  Result<std::unique_ptr<TraceWriter>> opened = TraceWriter::Open("/nonexistent-dir/t.json");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message.rfind("/nonexistent-dir/t.json: cannot create: ", 0), 0u)
      << opened.error().message;
}

}  // namespace
}  // namespace zemra::view
