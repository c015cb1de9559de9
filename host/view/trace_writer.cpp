// Events are written as they come, one per line, inside one traceEvents array.
#include "host/view/trace_writer.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zemra::view {
namespace {

using Json = nlohmann::ordered_json;  // fields in the order they are written

// The format counts in microseconds; ours are nanoseconds, kept as the fraction.
double Micros(uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

// Names come from images; bytes that are not UTF-8 are replaced rather than refused.
std::string Dump(const Json& event) {
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::unique_ptr<TraceWriter>> TraceWriter::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return Error(path + ": cannot create: " + std::strerror(errno));
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", file);
  return std::unique_ptr<TraceWriter>(new TraceWriter(file));
}

TraceWriter::TraceWriter(std::FILE* file) : file_(file) {}

TraceWriter::~TraceWriter() {
  Close();
}

void TraceWriter::Write(const std::string& event) {
  std::fputs(first_ ? "\n" : ",\n", file_);
  first_ = false;
  std::fputs(event.c_str(), file_);
}

void TraceWriter::NameThread(uint32_t oid, const std::string& name) {
  if (file_ == nullptr) return;
  Write(Dump({{"name", "thread_name"},
              {"ph", "M"},
              {"pid", 1},
              {"tid", oid},
              {"args", {{"name", name}}}}));
}

void TraceWriter::Message(const TracedMessage& m) {
  if (file_ == nullptr) return;
  Write(Dump({{"name", m.name},
              {"cat", "message"},
              {"ph", "s"},
              {"id", m.flowId},
              {"pid", 1},
              {"tid", m.sender},
              {"ts", Micros(m.sentNs)}}));
  Json args = {
      {"sender", m.sender}, {"receiver", m.receiver}, {"selector", m.selector}, {"size", m.size}};
  if (m.command >= 0) args["command"] = m.command;
  Write(Dump({{"name", m.name},
              {"cat", "message"},
              {"ph", "X"},
              {"pid", 1},
              {"tid", m.receiver},
              {"ts", Micros(m.startNs)},
              {"dur", Micros(m.endNs - m.startNs)},
              {"args", args}}));
  Write(Dump({{"name", m.name},
              {"cat", "message"},
              {"ph", "f"},
              {"bp", "e"},
              {"id", m.flowId},
              {"pid", 1},
              {"tid", m.receiver},
              {"ts", Micros(m.startNs)}}));
}

void TraceWriter::Reply(const TracedReply& r) {
  if (file_ == nullptr) return;
  const std::string name = "Reply to " + r.name;
  Write(Dump(
      {{"name", name},
       {"cat", "reply"},
       {"ph", "i"},
       {"s", "t"},
       {"pid", 1},
       {"tid", r.from},
       {"ts", Micros(r.timeNs)},
       {"args", {{"from", r.from}, {"to", r.to}, {"selector", r.selector}, {"size", r.size}}}}));
  Write(Dump({{"name", name},
              {"cat", "reply"},
              {"ph", "s"},
              {"id", r.flowId},
              {"pid", 1},
              {"tid", r.from},
              {"ts", Micros(r.timeNs)}}));
  Write(Dump({{"name", name},
              {"cat", "reply"},
              {"ph", "f"},
              {"bp", "e"},
              {"id", r.flowId},
              {"pid", 1},
              {"tid", r.to},
              {"ts", Micros(r.timeNs)}}));
}

void TraceWriter::Close() {
  if (file_ == nullptr) return;
  std::fputs("\n]}\n", file_);
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace zemra::view
