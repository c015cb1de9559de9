// --trace writes the trace-event format as Perfetto and Chrome read it: checked on a real run
// by a checker of the format's rules, which is itself checked on small broken traces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/test_folder.h"

namespace {

using Json = nlohmann::json;

// What breaks the format's rules in a trace, one line per fault (none: a valid trace). The
// rules: the JSON object form with a traceEvents array; every event with its required fields
// for its phase; complete (X) and begin/end (B/E) events of one thread nest perfectly, each E
// closing the B of its name; every flow start (s) ends (f) once, later, with its category,
// name and id; every thread that has events is named.
std::vector<std::string> TraceFormatProblems(const Json& trace) {
  std::vector<std::string> problems;
  // Nothing below can run without the array: the lookups on a const Json require the key to exist.
  // So this fault is returned alone, while later ones are collected.
  if (!trace.is_object() || !trace.contains("traceEvents") || !trace["traceEvents"].is_array()) {
    return {"not an object with a traceEvents array"};
  }
  if (trace.contains("displayTimeUnit") && trace["displayTimeUnit"] != "ms" &&
      trace["displayTimeUnit"] != "ns") {
    problems.push_back("displayTimeUnit is neither ms nor ns");
  }
  // A complete event as an interval on its thread, in the unit of ts.
  struct Span {
    double begin, end;
    std::string name;
  };
  std::map<int64_t, std::vector<Span>> spans;        // X, per thread
  std::map<int64_t, std::vector<std::string>> open;  // B not yet ended, per thread
  // Starts still waiting for their end, keyed by category, name and id, with their times in file
  // order.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<double>> flowStarts;
  std::set<int64_t> named, used;
  const std::set<std::string> phases = {"B", "E", "X", "i", "I", "s", "t", "f", "M", "C"};
  size_t index = 0;
  for (const Json& event : trace["traceEvents"]) {
    // The index advances here, before any continue, so the number is the event's zero-based place
    // in the array even after skipped events.
    const std::string at = "event " + std::to_string(index++) + ": ";
    if (!event.is_object() || !event.contains("ph") || !event["ph"].is_string() ||
        phases.count(event["ph"]) == 0) {
      problems.push_back(at + "no known phase");
      continue;
    }
    const std::string ph = event["ph"];
    bool complete = event.contains("name") && event["name"].is_string() && event.contains("pid") &&
                    event["pid"].is_number_integer() && event.contains("tid") &&
                    event["tid"].is_number_integer();
    // Metadata belongs to no moment, so ts is required only of the other phases.
    if (ph != "M")
      complete = complete && event.contains("ts") && event["ts"].is_number() && event["ts"] >= 0;
    if (!complete) {
      problems.push_back(at + "misses name, pid, tid or ts");
      continue;
    }
    const int64_t tid = event["tid"];
    const std::string name = event["name"];
    const double ts = ph == "M" ? 0 : event["ts"].get<double>();
    // Metadata does not count as use of a thread: one that is named but has no events is no fault.
    if (ph == "M") {
      if (name == "thread_name" && event.contains("args") && event["args"].contains("name") &&
          event["args"]["name"].is_string()) {
        named.insert(tid);
      }
      continue;
    }
    // Noted before the checks of the single phases, so an event that fails them still needs a
    // named thread.
    used.insert(tid);
    if (ph == "X") {
      if (!event.contains("dur") || !event["dur"].is_number() || event["dur"] < 0) {
        problems.push_back(at + "a complete event without a duration");
        continue;
      }
      spans[tid].push_back({ts, ts + event["dur"].get<double>(), name});
    } else if (ph == "B") {
      open[tid].push_back(name);
    } else if (ph == "E") {
      // Only the innermost open begin may be closed. On a mismatch it stays open, so one wrong end
      // can also bring up the report of a begin without its end.
      if (open[tid].empty() || open[tid].back() != name) {
        problems.push_back(at + "an end without its begin on thread " + std::to_string(tid));
      } else {
        open[tid].pop_back();
      }
    } else if (ph == "i" || ph == "I") {
      // The scope may be left out; only one that is given is checked.
      if (event.contains("s") && event["s"] != "g" && event["s"] != "p" && event["s"] != "t") {
        problems.push_back(at + "an instant of unknown scope");
      }
    } else if (ph == "s" || ph == "t" || ph == "f") {
      // A step (t) is checked for these two fields only; it neither needs a start nor uses one up.
      if (!event.contains("id") || !event.contains("cat")) {
        problems.push_back(at + "a flow event without id or cat");
        continue;
      }
      // dump() keeps the JSON type in the key, so the number 7 and the string "7" are different
      // flows.
      const auto key = std::make_tuple(event["cat"].get<std::string>(), name, event["id"].dump());
      if (ph == "s") {
        flowStarts[key].push_back(ts);
      } else if (ph == "f") {
        auto it = flowStarts.find(key);
        // Events are taken in file order, so a start must also stand before its end in the array.
        // The list is empty once earlier ends have used up its starts.
        if (it == flowStarts.end() || it->second.empty()) {
          problems.push_back(at + "a flow end without its start");
        } else if (it->second.front() > ts) {
          // Equal times pass. A start refused here stays in the list and is reported again below
          // as having no end.
          problems.push_back(at + "a flow that ends before it starts");
        } else {
          it->second.erase(it->second.begin());
        }
      }
    }
  }
  for (const auto& [tid, names] : open) {
    if (!names.empty())
      problems.push_back("thread " + std::to_string(tid) + ": a begin without its end");
  }
  for (auto& [tid, list] : spans) {
    // With equal begins the longer span goes first, so that it counts as the enclosing one: of
    // 10..15 and 10..12, the reverse order would report the longer as an overlap.
    std::sort(list.begin(), list.end(), [](const Span& a, const Span& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::vector<double> ends;  // of the spans enclosing the current one
    // Spans that ended by this begin are dropped first, so 10..15 followed by 15..20 are
    // neighbours. What remains on top is the innermost span still running.
    for (const Span& span : list) {
      while (!ends.empty() && ends.back() <= span.begin) ends.pop_back();
      // Say 10..15 is on top and 12..17 comes: 15 is past 12, so it still encloses, but 17 is past
      // 15, hence an overlap.
      if (!ends.empty() && span.end > ends.back()) {
        problems.push_back("thread " + std::to_string(tid) + ": " + span.name +
                           " overlaps the event it starts in");
      }
      ends.push_back(span.end);
    }
  }
  for (const auto& [key, starts] : flowStarts) {
    if (!starts.empty())
      problems.push_back("flow " + std::get<1>(key) + ": a start without its end");
  }
  // Checked after all events are read, so a thread's name may come later in the file than its
  // events.
  for (int64_t tid : used) {
    if (named.count(tid) == 0) problems.push_back("thread " + std::to_string(tid) + " has no name");
  }
  return problems;
}

// Wraps events in a trace whose threads 1 and 2 are already named. The text is appended inside the
// array, so each event in it must bring its own leading comma.
Json Events(const std::string& events) {
  return Json::parse(R"({"traceEvents":[{"name":"thread_name","ph":"M","pid":1,"tid":1,)"
                     R"("args":{"name":"a"}},{"name":"thread_name","ph":"M","pid":1,"tid":2,)"
                     R"("args":{"name":"b"}})" +
                     events + "]}");
}

// The sound trace must pass first; otherwise a fault shared by all the cases could make them
// succeed. Each case asks only that something is reported, not which fault.
TEST(TraceFormatTest, TheCheckerFindsEachBrokenRule) {
  const std::string x = R"(,{"name":"m","ph":"X","pid":1,"tid":2,"ts":10,"dur":5})";
  const std::string s = R"(,{"name":"m","cat":"c","ph":"s","id":7,"pid":1,"tid":1,"ts":9})";
  const std::string f =
      R"(,{"name":"m","cat":"c","ph":"f","bp":"e","id":7,"pid":1,"tid":2,"ts":10})";
  ASSERT_TRUE(TraceFormatProblems(Events(x + s + f)).empty());
  // Most cases add or alter one thing: "flow backwards" moves the start to 11, past the end at 10,
  // and "unnamed thread" uses thread 3, which Events does not name.
  const struct {
    const char* what;
    std::string events;
  } cases[] = {
      {"no ts", R"(,{"name":"m","ph":"X","pid":1,"tid":2,"dur":5})"},
      {"no tid", R"(,{"name":"m","ph":"i","pid":1,"ts":3})"},
      {"unknown phase", R"(,{"name":"m","ph":"Q","pid":1,"tid":2,"ts":3})"},
      {"no duration", R"(,{"name":"m","ph":"X","pid":1,"tid":2,"ts":3})"},
      {"overlap", x + R"(,{"name":"n","ph":"X","pid":1,"tid":2,"ts":12,"dur":5})"},
      {"end without begin", R"(,{"name":"m","ph":"E","pid":1,"tid":2,"ts":3})"},
      {"begin without end", R"(,{"name":"m","ph":"B","pid":1,"tid":2,"ts":3})"},
      {"flow without end", x + s},
      {"flow without start", x + f},
      {"flow of another id",
       x + s + R"(,{"name":"m","cat":"c","ph":"f","id":8,"pid":1,"tid":2,"ts":10})"},
      {"flow backwards",
       x + R"(,{"name":"m","cat":"c","ph":"s","id":7,"pid":1,"tid":1,"ts":11})" + f},
      {"unnamed thread", R"(,{"name":"m","ph":"X","pid":1,"tid":3,"ts":10,"dur":5})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(TraceFormatProblems(Events(c.events)).empty()) << c.what;
  EXPECT_FALSE(TraceFormatProblems(Json::parse(R"({"events":[]})")).empty());
}

// Runs the real binary inside a fresh folder, so that the relative paths of the command land
// there, then gives its trace to the checker.
TEST(TraceFormatTest, ARealRunsTraceKeepsEveryRule) {
  testkit::TestFolder folder("trace-format");
  ASSERT_TRUE(folder.ok());
  std::filesystem::create_directories(folder.Path("fs"));
  const std::string command = "cd '" + folder.path() +
                              "' && '" ZEMRA_BINARY
                              "' run --virtual-time --for 10s --view none --fs-root fs"
                              " --trace trace.json >out.txt 2>err.txt </dev/null";
  const int raw = std::system(command.c_str());
  // The exit status means something only after a normal exit, so that is asked first; on failure
  // the run's own error output is shown.
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
      << testkit::ReadWholeFile(folder.Path("err.txt"));
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into a plain test failure.
  const Json trace = Json::parse(testkit::ReadWholeFile(folder.Path("trace.json")), nullptr, false);
  ASSERT_FALSE(trace.is_discarded());
  const std::vector<std::string> problems = TraceFormatProblems(trace);
  // One systematic fault could repeat for every event, so only the first 20 are printed.
  for (size_t i = 0; i < problems.size() && i < 20; ++i) ADD_FAILURE() << problems[i];
  // A run of the blinker has messages with their flows and replies with theirs.
  std::map<std::string, size_t> phases;
  // Counts by phase and category, such as "X/message"; an event without a category is counted
  // under its phase and a bare slash.
  for (const Json& event : trace["traceEvents"]) {
    phases[event["ph"].get<std::string>() + "/" + event.value("cat", "")] += 1;
  }
  // A key that never occurred reads as 0, so a trace that keeps the format but lacks these events
  // fails here.
  EXPECT_GT(phases["X/message"], 20u);
  EXPECT_GT(phases["f/message"], 20u);
  EXPECT_GT(phases["f/reply"], 5u);
}

}  // namespace
