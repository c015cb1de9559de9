/*
 * Turns live items into JSON messages, each tagged with the channel it belongs to, and defines the
 * topic and schema of those channels. The definitions are built once and shared, while an encoder
 * keeps the state of one stream: the LED states, the states last framed and the latest warnings.
 * LED changes are only noted at first; a view event with another time, a flush mark or Finish
 * turns them into one frame. Finish therefore has to follow the last item, or the last moment's
 * frame is lost.
 */
#include "host/view/view_channels.h"

#include "host/view/stats_json.h"
#include "host/view/web_json.h"

namespace zemra::view {
namespace {

constexpr size_t kWarningsKept = 20;

Json Field(const char* type) {
  return {{"type", type}};
}

// Every property is also listed as required, so a field added to a schema must be written in each
// message of that channel. The names are collected before properties is moved into the result.
std::string Schema(const char* title, Json properties) {
  Json required = Json::array();
  for (const auto& [name, value] : properties.items()) required.push_back(name);
  return Json{{"title", title},
              {"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)}}
      .dump();
}

Json Array(Json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

std::vector<ChannelDefinition> MakeChannels() {
  // One row of the connection table. These keys describe what ConnectionJson writes, so the two
  // have to change together.
  const Json connection = {{"type", "object"},
                           {"properties",
                            {{"subject", Field("string")},
                             {"observer", Field("string")},
                             {"name", Field("string")},
                             {"joined", Field("boolean")},
                             {"notifies", Field("integer")},
                             {"readies", Field("integer")},
                             {"bytes", Field("integer")}}}};
  // The entries stand in the order of ViewChannel, because a channel's value serves as its index
  // into this list.
  return {
      {ViewChannel::Leds, "/leds", "zemra.LedFrame",
       Schema("zemra.LedFrame", {{"timeNs", Field("integer")},
                                 {"names", Array(Field("string"))},
                                 {"leds", Array(Field("boolean"))}})},
      {ViewChannel::Console, "/console", "zemra.ConsoleLine",
       Schema(
           "zemra.ConsoleLine",
           {{"timeNs", Field("integer")}, {"object", Field("string")}, {"text", Field("string")}})},
      {ViewChannel::Messages, "/messages", "zemra.Message",
       Schema("zemra.Message", {{"timeNs", Field("integer")},
                                {"seq", Field("integer")},
                                {"sender", Field("string")},
                                {"receiver", Field("string")},
                                {"kind", Field("string")},
                                {"selector", Field("integer")},
                                {"size", Field("integer")},
                                {"reply", Field("boolean")}})},
      {ViewChannel::Objects, "/objects", "zemra.ObjectState",
       Schema("zemra.ObjectState", {{"timeNs", Field("integer")},
                                    {"object", Field("string")},
                                    {"state", Field("string")}})},
      {ViewChannel::Connections, "/connections", "zemra.Connections",
       Schema("zemra.Connections",
              {{"timeNs", Field("integer")}, {"connections", Array(connection)}})},
      {ViewChannel::Run, "/run", "zemra.RunStatus",
       Schema(
           "zemra.RunStatus",
           {{"timeNs", Field("integer")}, {"status", Field("string")}, {"text", Field("string")}})},
      {ViewChannel::Stats, "/stats", "zemra.Statistics", StatsSchema().dump()},
  };
}

}  // namespace

std::span<const ChannelDefinition> ViewChannels() {
  // Built at the first call and kept until the program ends, so the returned span stays valid for
  // callers that hold on to it.
  static const std::vector<ChannelDefinition> channels = MakeChannels();
  return channels;
}

// Only text goes through SafeText; status is written as it stands, so callers pass a plain word.
ChannelMessage RunLine(uint64_t timeNs, const std::string& status, const std::string& text) {
  return {ViewChannel::Run, timeNs,
          Json{{"timeNs", timeNs}, {"status", status}, {"text", SafeText(text)}}.dump()};
}

// The sizes come from names_, not from ledNames, which has been moved from by then; this relies on
// names_ being declared first. framed_ starts all off, so a first change to off makes no frame.
ViewChannelEncoder::ViewChannelEncoder(std::vector<std::string> ledNames)
    : names_(std::move(ledNames)), leds_(names_.size(), false), framed_(leds_) {
  for (std::string& name : names_) name = SafeText(name);  // once, not at every frame
}

// Compares the net result of the moment with the last frame: an LED that goes off and on again
// within one moment sends nothing. pending_ is cleared in either case, so the moment is closed.
void ViewChannelEncoder::EndFrame(std::vector<ChannelMessage>& out) {
  if (!pending_) return;
  pending_ = false;
  if (leds_ == framed_) return;
  framed_ = leds_;
  Json names = Json::array();
  for (const std::string& name : names_) names.push_back(name);
  Json states = Json::array();
  for (bool on : leds_) states.push_back(on);
  // The frame carries the time of its changes, not that of the event that ended the moment.
  out.push_back({ViewChannel::Leds, pendingNs_,
                 Json{{"timeNs", pendingNs_}, {"names", names}, {"leds", states}}.dump()});
}

void ViewChannelEncoder::Apply(const LiveItem& item, std::vector<ChannelMessage>& out) {
  if (std::holds_alternative<FlushMark>(item)) {
    EndFrame(out);
    return;
  }
  if (const auto* m = std::get_if<MessageSeen>(&item)) {
    out.push_back({ViewChannel::Messages, m->timeNs,
                   Json{{"timeNs", m->timeNs},
                        {"seq", m->seq},
                        {"sender", SafeText(m->sender)},
                        {"receiver", SafeText(m->receiver)},
                        {"kind", SafeText(m->kind)},
                        {"selector", m->selector},
                        {"size", m->size},
                        {"reply", m->reply}}
                       .dump()});
    return;
  }
  if (const auto* snapshot = std::get_if<stats::StatsSnapshot>(&item)) {
    // The snapshot takes along the warnings kept so far, so a warning line must be applied before
    // the snapshot that is to show it.
    out.push_back({ViewChannel::Stats, snapshot->timeNs, StatsJson(*snapshot, warnings_).dump()});
    return;
  }
  if (const auto* update = std::get_if<ConnectionsUpdate>(&item)) {
    Json table = Json::array();
    for (const ConnectionFigures& c : update->table) table.push_back(ConnectionJson(c));
    out.push_back({ViewChannel::Connections, update->timeNs,
                   Json{{"timeNs", update->timeNs}, {"connections", table}}.dump()});
    return;
  }
  // The last alternative left. A new kind of LiveItem needs its own branch above, or std::get
  // throws here.
  const ViewEvent& event = std::get<ViewEvent>(item);
  // Runs before the event is handled, so the old moment's frame comes out ahead of the new event's
  // message and before leds_ changes again.
  if (pending_ && event.timeNs != pendingNs_) EndFrame(out);
  const uint64_t t = event.timeNs;
  if (const auto* led = std::get_if<LedChange>(&event.what)) {
    if (led->index < 0 || static_cast<size_t>(led->index) >= leds_.size()) return;
    leds_[static_cast<size_t>(led->index)] = led->value != 0;
    pending_ = true;
    pendingNs_ = t;
  } else if (const auto* line = std::get_if<ConsoleLine>(&event.what)) {
    // A warning line is both kept for the statistics and sent on the console channel. When a 21st
    // is kept, the oldest goes.
    if (IsWarningLine(*line)) {
      warnings_.push_back(line->text);
      if (warnings_.size() > kWarningsKept) warnings_.pop_front();
    }
    out.push_back(
        {ViewChannel::Console, t,
         Json{{"timeNs", t}, {"object", SafeText(line->object)}, {"text", SafeText(line->text)}}
             .dump()});
  } else if (const auto* object = std::get_if<ObjectState>(&event.what)) {
    out.push_back({ViewChannel::Objects, t,
                   Json{{"timeNs", t},
                        {"object", SafeText(object->object)},
                        {"state", ObjectStateWord(object->kind)}}
                       .dump()});
  } else if (const auto* status = std::get_if<RunStatus>(&event.what)) {
    // PowerChange and VectorPlayed match none of these branches and make no message, though their
    // time can still end a pending frame above.
    out.push_back(RunLine(t, RunStatusWord(status->kind), status->text));
  }
}

// A second call adds nothing unless an LED event came in between, since EndFrame returns when
// nothing is pending.
void ViewChannelEncoder::Finish(std::vector<ChannelMessage>& out) {
  EndFrame(out);
}

}  // namespace zemra::view
