// Small builders of view events for the view tests.
#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>

#include "host/stats/run_statistics.h"
#include "host/view/view_event.h"

namespace zemra::view::testing {

inline std::vector<std::string> HeadLocators() {
  std::vector<std::string> names;
  for (int i = 1; i <= kHeadLedCount; ++i) {
    const std::string n = std::to_string(i);
    names.push_back("PRM:/r1/c1/c2/c3/l" + n + "-LED2:l" + n);
  }
  return names;
}

inline ViewEvent Led(uint64_t timeMs, int index, int32_t value) {
  return ViewEvent{timeMs * 1000000, LedChange{index, "", value}};
}

inline ViewEvent Console(uint64_t timeMs, std::string object, std::string text) {
  return ViewEvent{timeMs * 1000000, ConsoleLine{std::move(object), std::move(text)}};
}

inline ViewEvent Power(uint64_t timeMs, bool on) {
  return ViewEvent{timeMs * 1000000, PowerChange{on}};
}

inline ViewEvent Played(uint64_t timeMs, uint64_t count) {
  return ViewEvent{timeMs * 1000000, VectorPlayed{count}};
}

inline ViewEvent Status(uint64_t timeMs, RunStatus::Kind kind, std::string text = "") {
  return ViewEvent{timeMs * 1000000, RunStatus{kind, std::move(text)}};
}

inline ViewEvent Object(uint64_t timeMs, std::string name, ObjectState::Kind kind) {
  return ViewEvent{timeMs * 1000000, ObjectState{std::move(name), kind}};
}

// Statistics of one connection and one object, as a run's tap would count them.
inline stats::StatsSnapshot StatsAt(uint64_t timeMs) {
  stats::StatsSnapshot s;
  s.timeNs = timeMs * 1000000;
  stats::ConnectionStats c;
  c.key = {0x101, 3, 0x102, 4};
  c.subjectName = "lampPulser";
  c.observerName = "OVirtualRobot";
  c.notifies = 15;
  c.readies = 15;
  c.bytes = 960;
  c.readyToNotify = {15, 1000, 2000, 3000};
  c.longestNotReadyNs = 4000;
  s.connections.push_back(c);
  s.objects.push_back({0x101, "lampPulser", 16, 31, 5000});
  s.checks.stalled = 1;
  return s;
}

// Appends what one read of the socket gives; false on its close, an error or its read timeout.
inline bool ReceiveSome(int fd, std::string& into) {
  char chunk[65536];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  into.append(chunk, static_cast<size_t>(got));
  return true;
}


}  // namespace zemra::view::testing
