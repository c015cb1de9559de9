/*
 * Folds live items into the dashboard's present state and writes the matching server-sent events
 * as it goes. Apply handles one item: messages are only stored and counted until TakeMessages
 * sends them as a batch, while other kinds append their events at once. Snapshot builds the whole
 * picture from the same members, so a page can start from it and follow the events from there. LED
 * history is kept as a baseline plus the latest changes, which together lead to the present LEDs.
 */
#include "host/view/dashboard_model.h"

#include <algorithm>

#include "host/view/stats_json.h"
#include "host/view/web_json.h"

namespace zemra::view {
namespace {

constexpr size_t kWarningsKept = 20;

// The blank line at the end is what closes a server-sent event.
std::string Event(const std::string& name, const Json& data) {
  return "event: " + name + "\ndata: " + DumpForPage(data) + "\n\n";
}

Json MessageJson(const MessageSeen& m) {
  return {{"timeNs", m.timeNs},
          {"seq", m.seq},
          {"from", SafeText(m.sender)},
          {"to", SafeText(m.receiver)},
          {"kind", SafeText(m.kind)},
          {"size", m.size},
          {"reply", m.reply}};
}

}  // namespace

// baseline_ copies the LEDs out of state_, which works because state_ is declared first and so is
// built first.
DashboardModel::DashboardModel(std::vector<std::string> ledNames, size_t historyLimit,
                               size_t messageLimit)
    : state_(std::move(ledNames), 50),
      historyLimit_(historyLimit),
      messageLimit_(messageLimit),
      baseline_(state_.leds()) {}

Json DashboardModel::InfoJson(uint64_t timeNs) const {
  const std::string power = !state_.powerKnown() ? "?" : state_.powerOn() ? "on" : "off";
  return {{"timeNs", timeNs},
          {"vectors", state_.vectorsPlayed()},
          {"power", power},
          {"status", SafeText(state_.Headline())},
          {"problems", state_.problemCount()},
          {"paused", paused_}};
}

void DashboardModel::Apply(const LiveItem& item, std::string& out) {
  if (const auto* seen = std::get_if<MessageSeen>(&item)) {
    ++messageCount_;
    messages_.push_back(*seen);
    if (messages_.size() > messageLimit_) messages_.pop_front();
    // Capped at what the timeline can still hold: with a limit of 3, five messages leave 3 unsent,
    // though messageCount_ says 5.
    unsentMessages_ = std::min(unsentMessages_ + 1, messageLimit_);
    return;
  }
  if (const auto* update = std::get_if<ConnectionsUpdate>(&item)) {
    connections_ = update->table;
    Json table = Json::array();
    for (const ConnectionFigures& c : connections_) table.push_back(ConnectionJson(c));
    out += Event("connections", {{"timeNs", update->timeNs}, {"connections", table}});
    return;
  }
  if (const auto* snapshot = std::get_if<stats::StatsSnapshot>(&item)) {
    // The warnings gathered so far go into the statistics, so a later warning shows there only
    // with the next snapshot item.
    stats_ = StatsJson(*snapshot, warnings_);
    out += Event("stats", stats_);
    return;
  }
  const auto* event = std::get_if<ViewEvent>(&item);
  if (event == nullptr) return;
  // Set before the events below are made, so that the info or problem event for this very item
  // carries the new paused value.
  if (const auto* status = std::get_if<RunStatus>(&event->what)) {
    if (status->kind == RunStatus::Kind::Paused) paused_ = true;
    if (status->kind == RunStatus::Kind::Resumed) paused_ = false;
  }
  const bool ledChanged = state_.Apply(*event);
  if (const auto* led = std::get_if<LedChange>(&event->what)) {
    if (!ledChanged) return;
    const int value = led->value != 0 ? 1 : 0;
    changes_.emplace_back(event->timeNs, led->index, value);
    // A change that falls out of the history moves into the baseline, so replaying the rest still
    // ends at the present LEDs. With a limit of 2 and the changes 0 on, 1 on, 0 off, the first is
    // dropped and baseline_[0] becomes true; 1 on and 0 off remain.
    while (changes_.size() > historyLimit_) {
      const auto [t, index, oldValue] = changes_.front();
      baseline_[static_cast<size_t>(index)] = oldValue != 0;
      changes_.pop_front();
    }
    out += Event("led", {{"timeNs", event->timeNs}, {"index", led->index}, {"value", value}});
  } else if (const auto* line = std::get_if<ConsoleLine>(&event->what)) {
    // A warning goes out twice, as its own event and then as the console line it also is.
    if (IsWarningLine(*line)) {
      warnings_.push_back(line->text);
      if (warnings_.size() > kWarningsKept) warnings_.pop_front();
      out += Event("warning", {{"timeNs", event->timeNs}, {"text", SafeText(line->text)}});
    }
    out += Event("console", {{"timeNs", event->timeNs},
                             {"object", SafeText(line->object)},
                             {"text", SafeText(line->text)}});
  } else if (const auto* object = std::get_if<ObjectState>(&event->what)) {
    const std::string word = ObjectStateWord(object->kind);
    // A known object is updated in place, so the list keeps the order in which objects first
    // appeared.
    auto found = std::find_if(objects_.begin(), objects_.end(),
                              [&](const ObjectEntry& e) { return e.name == object->object; });
    if (found == objects_.end()) {
      objects_.push_back({object->object, word});
    } else {
      found->state = word;
    }
    out += Event("object",
                 {{"timeNs", event->timeNs}, {"name", SafeText(object->object)}, {"state", word}});
  } else if (const auto* status = std::get_if<RunStatus>(&event->what);
             status != nullptr && status->kind == RunStatus::Kind::Problem) {
    // A problem carries all the info fields as well as its text, so no separate info event is
    // needed.
    Json problem = InfoJson(event->timeNs);
    problem["text"] = SafeText(status->text);
    out += Event("problem", problem);
  } else {
    out += Event("info", InfoJson(event->timeNs));
  }
}

void DashboardModel::TakeMessages(std::string& out) {
  if (unsentMessages_ == 0) return;
  Json list = Json::array();
  // Starts at the first unsent message: with 3 stored and 2 unsent, at index 1. The min keeps the
  // subtraction from going below zero.
  for (size_t i = messages_.size() - std::min(unsentMessages_, messages_.size());
       i < messages_.size(); ++i) {
    list.push_back(MessageJson(messages_[i]));
  }
  unsentMessages_ = 0;
  out += Event("messages", {{"count", messageCount_}, {"messages", list}});
}

std::string DashboardModel::End(uint64_t endTimeNs) {
  return Event("end", {{"timeNs", endTimeNs}});
}

// Messages that TakeMessages has not sent yet are already in here, so a page may meet them again
// in the next batch.
std::string DashboardModel::Snapshot() const {
  auto bits = [](const std::vector<bool>& values) {
    Json out = Json::array();
    for (bool on : values) out.push_back(on ? 1 : 0);
    return out;
  };
  Json json = InfoJson(state_.nowNs());
  // Each list is filled before the next key is added. Keep it so: a Json object that stores its
  // keys in insertion order may move its values when it grows, which would leave the reference
  // dangling.
  Json& names = json["names"] = Json::array();
  for (const std::string& name : state_.ledNames()) names.push_back(SafeText(name));
  json["leds"] = bits(state_.leds());
  json["baseline"] = bits(baseline_);
  Json& changeList = json["changes"] = Json::array();
  // Each change becomes an array of time, LED index and 0 or 1.
  for (const auto& [t, index, value] : changes_) changeList.push_back({t, index, value});
  Json& objects = json["objects"] = Json::array();
  for (const ObjectEntry& o : objects_)
    objects.push_back({{"name", SafeText(o.name)}, {"state", o.state}});
  Json& connections = json["connections"] = Json::array();
  for (const ConnectionFigures& c : connections_) connections.push_back(ConnectionJson(c));
  json["messageCount"] = messageCount_;
  Json& messages = json["messages"] = Json::array();
  for (const MessageSeen& m : messages_) messages.push_back(MessageJson(m));
  Json& console = json["console"] = Json::array();
  for (const ConsoleEntry& line : state_.console()) {
    console.push_back({{"object", SafeText(line.object)}, {"text", SafeText(line.text)}});
  }
  Json& problems = json["problemLines"] = Json::array();
  for (const std::string& line : state_.problems()) problems.push_back(SafeText(line));
  Json& warnings = json["warnings"] = Json::array();
  for (const std::string& line : warnings_) warnings.push_back(SafeText(line));
  // Null until the first statistics item has come.
  json["stats"] = stats_;
  return DumpForPage(json);
}

}  // namespace zemra::view
