// The dashboard's model: objects with their states, the connection table, the message
// timeline, in the snapshot and as events.
#include "host/view/dashboard_model.h"

#include <gtest/gtest.h>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// The time is derived from the sequence number, so message 3 is at 3000 ns and either field tells
// which message came out.
MessageSeen Message(uint64_t seq, const char* from, const char* to, const char* kind) {
  return MessageSeen{seq * 1000, seq, from, to, kind, 4, 256, false};
}

TEST(DashboardModel, ObjectsKeepTheirLastStateInLoadOrder) {
  DashboardModel model(HeadLocators(), 16);
  std::string out;
  model.Apply(Object(0, "OServiceManager", ObjectState::Kind::Loaded), out);
  model.Apply(Object(1, "lampPulser", ObjectState::Kind::Loaded), out);
  model.Apply(Object(2, "lampPulser", ObjectState::Kind::Started), out);
  model.Apply(Object(3, "lampPulser", ObjectState::Kind::Crashed), out);
  // out gathers the events of all four calls, so the last one is searched for inside it. The
  // helper's time of 3 shows up as 3000000 ns.
  EXPECT_NE(out.find("event: object\ndata: {\"timeNs\":3000000,\"name\":\"lampPulser\","
                     "\"state\":\"crashed\"}\n\n"),
            std::string::npos)
      << out;
  // The service manager stays first and untouched, while the three states of lampPulser share one
  // entry that holds the last.
  EXPECT_NE(
      model.Snapshot().find("\"objects\":[{\"name\":\"OServiceManager\",\"state\":\"loaded\"},"
                            "{\"name\":\"lampPulser\",\"state\":\"crashed\"}]"),
      std::string::npos)
      << model.Snapshot();
}

TEST(DashboardModel, MessagesGoOutInOneEventPerBatchAndTheTimelineKeepsTheLast) {
  // Five messages against a limit of 3, so the first two must be gone from the timeline but not
  // from the count.
  DashboardModel model(HeadLocators(), 16, 3);
  std::string out;
  for (uint64_t seq = 1; seq <= 5; ++seq) model.Apply(Message(seq, "a", "b\x1b", "MsgNotify"), out);
  // Apply only stores messages; nothing is written before TakeMessages.
  EXPECT_TRUE(out.empty());
  model.TakeMessages(out);
  // Position 0 means the batch is the first thing written, and it opens with message 3, the oldest
  // still kept. The escape character in the receiver's name must come out as a question mark.
  EXPECT_EQ(
      out.find("event: messages\ndata: {\"count\":5,\"messages\":[{\"timeNs\":3000,\"seq\":3,"
               "\"from\":\"a\",\"to\":\"b?\",\"kind\":\"MsgNotify\",\"size\":256,\"reply\":false}"),
      0u)
      << out;
  EXPECT_NE(out.find("\"seq\":5"), std::string::npos);
  out.clear();
  model.TakeMessages(out);
  EXPECT_TRUE(out.empty());  // nothing new
  const std::string snapshot = model.Snapshot();
  EXPECT_NE(snapshot.find("\"messageCount\":5,\"messages\":[{\"timeNs\":3000,"), std::string::npos)
      << snapshot;
}

TEST(DashboardModel, TheConnectionTableReplacesTheLastOne) {
  DashboardModel model(HeadLocators(), 16);
  std::string out;
  model.Apply(ConnectionsUpdate{5, {{"s", "o", "n", false, 0, 0, 0}}}, out);
  // Same connection, new figures: the table is swapped whole, not merged row by row.
  model.Apply(ConnectionsUpdate{9, {{"s", "o", "n", true, 3, 2, 700}}}, out);
  EXPECT_NE(out.find("event: connections\ndata: {\"timeNs\":9,\"connections\":[{\"subject\":\"s\","
                     "\"observer\":\"o\",\"name\":\"n\",\"joined\":true,\"notifies\":3,"
                     "\"readies\":2,\"bytes\":700}]}\n\n"),
            std::string::npos)
      << out;
  // The array must open with the joined row; had the old table been kept in front, the unjoined
  // row would stand there.
  const std::string snapshot = model.Snapshot();
  EXPECT_NE(snapshot.find("\"connections\":[{\"subject\":\"s\",\"observer\":\"o\",\"name\":\"n\","
                          "\"joined\":true,\"notifies\":3"),
            std::string::npos)
      << snapshot;
}

TEST(DashboardModel, StatisticsAndWarningsShowAsTheyComeAndStayInTheSnapshot) {
  DashboardModel model(HeadLocators(), 16);
  std::string out;
  // Before any item the list is empty and the statistics are null, not missing.
  EXPECT_NE(model.Snapshot().find("\"warnings\":[],\"stats\":null}"), std::string::npos);
  model.Apply(Console(4000, "zemra", "warning: OVirtualRobot stalled"), out);
  // The text starts like a warning, but it comes from lampPulser and not from "zemra", so it stays
  // a plain console line.
  model.Apply(Console(4001, "lampPulser", "warning: not a check"), out);
  model.Apply(StatsAt(5000), out);
  EXPECT_NE(out.find("event: warning\ndata: {\"timeNs\":4000000000,"
                     "\"text\":\"warning: OVirtualRobot stalled\"}\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("not a check\"}\n\nevent: warning"), std::string::npos) << out;
  EXPECT_NE(out.find("event: stats\ndata: {\"timeNs\":5000000000,\"connections\":[{\"subject\":"
                     "\"lampPulser\",\"observer\":\"OVirtualRobot\""),
            std::string::npos)
      << out;
  const std::string snapshot = model.Snapshot();
  // The bracket right after the first text shows that the second line was not kept as a warning.
  EXPECT_NE(snapshot.find("\"warnings\":[\"warning: OVirtualRobot stalled\"],\"stats\":{"),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find("\"notifies\":15,\"readies\":15"), std::string::npos) << snapshot;
}

// The last case matters most: a problem during a pause must not end it, only a resume does.
TEST(DashboardModel, APauseShowsUntilTheRunGoesOn) {
  const struct {
    std::vector<RunStatus::Kind> steps;
    const char* paused;
  } cases[] = {
      {{}, "false"},
      {{RunStatus::Kind::Paused}, "true"},
      {{RunStatus::Kind::Paused, RunStatus::Kind::Resumed}, "false"},
      {{RunStatus::Kind::Paused, RunStatus::Kind::Problem}, "true"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, so no pause carries over from the one before.
    DashboardModel model(HeadLocators(), 16);
    std::string out;
    for (RunStatus::Kind kind : c.steps) model.Apply(Status(10, kind, "x"), out);
    EXPECT_NE(model.Snapshot().find(std::string("\"paused\":") + c.paused), std::string::npos)
        << c.steps.size() << " " << model.Snapshot();
  }
}

}  // namespace
}  // namespace zemra::view
