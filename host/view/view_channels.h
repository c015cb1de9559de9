// The view channels, one definition for everything that publishes them (the Foxglove server and
// a recording's view channels, host/record/record_channels.h): each channel's topic, schema name
// and JSON schema, and the JSON message that each live item makes on it. Messages are JSON
// objects whose "timeNs" is the run's clock; the same items make the same messages.
//   /leds         one message per LED frame (the changes of one moment): all six states
//   /console      each console line
//   /messages     each message and reply between objects, its header decoded
//   /objects      each object's step: loaded, started, stopped, crashed, ended
//   /connections  the connection table with its figures, whenever it changed
//   /run          the run's progress (booted, started, paused, running...) and its problem lines
//   /stats        the run's statistics (stats_json.h) and the live checks' warnings
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "host/view/live_queue.h"

namespace zemra::view {

enum class ViewChannel : uint32_t { Leds, Console, Messages, Objects, Connections, Run, Stats };

struct ChannelDefinition {
  ViewChannel channel;
  std::string topic;
  std::string schemaName;
  std::string schema;  // JSON Schema, as text
};

// Every channel, in the order of ViewChannel.
std::span<const ChannelDefinition> ViewChannels();

struct ChannelMessage {
  ViewChannel channel;
  uint64_t timeNs;
  std::string json;
};

// A line on /run: the run's progress word ("paused", "problem", ...) or the server's own
// ("warning"), and its text.
ChannelMessage RunLine(uint64_t timeNs, const std::string& status, const std::string& text);

class ViewChannelEncoder {
 public:
  explicit ViewChannelEncoder(std::vector<std::string> ledNames);

  // Adds the messages the item makes to out. LED changes wait for their moment to end (a
  // later time, a flush mark, or Finish) and then make one frame, when some LED changed.
  void Apply(const LiveItem& item, std::vector<ChannelMessage>& out);
  void Finish(std::vector<ChannelMessage>& out);

 private:
  void EndFrame(std::vector<ChannelMessage>& out);

  std::vector<std::string> names_;  // the LEDs' locators, made safe for JSON
  std::vector<bool> leds_;
  std::vector<bool> framed_;  // the states of the last frame sent
  bool pending_ = false;
  uint64_t pendingNs_ = 0;
  std::deque<std::string> warnings_;  // the last ones
};

}  // namespace zemra::view
