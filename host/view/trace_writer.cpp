// Events are written as they come, one per line, inside one traceEvents array, with their
// fields in the order of the format's examples.
#include "host/view/trace_writer.h"

#include <cerrno>
#include <cstring>

namespace zemra::view {

// Only a file that cannot be created is reported here. A write that fails later, even that of the
// header below, comes out in Close.
Result<std::unique_ptr<TraceWriter>> TraceWriter::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return Error(path + ": cannot create: " + std::strerror(errno));
  std::unique_ptr<TraceWriter> writer(new TraceWriter(file, path));
  writer->out_.Write(R"({"displayTimeUnit":"ns","traceEvents":[)");
  return writer;
}

// The result is dropped here, so a caller who must know whether the file is whole calls Close
// first.
TraceWriter::~TraceWriter() {
  (void)Close();
}

// The separator goes before an event, not after it, as JSON allows no comma after the last one. An
// array without events is still valid.
void TraceWriter::Next() {
  out_.Write(first_ ? "\n" : ",\n");
  first_ = false;
}

void TraceWriter::NameThread(uint32_t oid, std::string_view name) {
  if (!out_.IsOpen()) return;
  Next();
  out_.Write(R"({"name":"thread_name","ph":"M","pid":1,"tid":)", oid, R"(,"args":{"name":)",
             JsonString(name), "}}");
}

void TraceWriter::Message(const TracedMessage& m) {
  // After Close nothing more is written, or it would land behind the end of the document.
  if (!out_.IsOpen()) return;
  const std::string_view name = messageNames_.Quoted(m.name);
  const Microseconds start{m.startNs};
  // An end before the start would wrap to a span of centuries.
  const Microseconds duration{m.endNs > m.startNs ? m.endNs - m.startNs : 0};
  Next();
  out_.Write(R"({"name":)", name, R"(,"cat":"message","ph":"s","id":)", m.flowId,
             R"(,"pid":1,"tid":)", m.sender, R"(,"ts":)", Microseconds{m.sentNs}, "}");
  Next();
  out_.Write(R"({"name":)", name, R"(,"cat":"message","ph":"X","pid":1,"tid":)", m.receiver,
             R"(,"ts":)", start, R"(,"dur":)", duration, R"(,"args":{"sender":)", m.sender,
             R"(,"receiver":)", m.receiver, R"(,"selector":)", m.selector, R"(,"size":)", m.size);
  // The args object is still open here, so the field can be left out. 0 is a command and is
  // written.
  if (m.command >= 0) out_.Write(R"(,"command":)", m.command);
  out_.Write("}}");
  Next();
  // Viewers pair this with the "s" event by category and id. It has the time and thread of the "X"
  // event, and "bp":"e" ties the arrow to that enclosing slice.
  out_.Write(R"({"name":)", name, R"(,"cat":"message","ph":"f","bp":"e","id":)", m.flowId,
             R"(,"pid":1,"tid":)", m.receiver, R"(,"ts":)", start, "}");
}

void TraceWriter::Reply(const TracedReply& r) {
  if (!out_.IsOpen()) return;
  const std::string_view name = replyNames_.Quoted(r.name);
  const Microseconds time{r.timeNs};
  Next();
  out_.Write(R"({"name":)", name, R"(,"cat":"reply","ph":"i","s":"t","pid":1,"tid":)", r.from,
             R"(,"ts":)", time, R"(,"args":{"from":)", r.from, R"(,"to":)", r.to, R"(,"selector":)",
             r.selector, R"(,"size":)", r.size, "}}");
  // Both ends of the flow carry the reply's one time, so the arrow has no length in time.
  Next();
  out_.Write(R"({"name":)", name, R"(,"cat":"reply","ph":"s","id":)", r.flowId,
             R"(,"pid":1,"tid":)", r.from, R"(,"ts":)", time, "}");
  Next();
  out_.Write(R"({"name":)", name, R"(,"cat":"reply","ph":"f","bp":"e","id":)", r.flowId,
             R"(,"pid":1,"tid":)", r.to, R"(,"ts":)", time, "}");
}

Status TraceWriter::Close() {
  // The first result is kept: a second call, or the destructor after Close, writes nothing and
  // returns the same status.
  if (!closed_) {
    out_.Write("\n]}\n");
    const int error = out_.Close();
    closed_ = error == 0 ? Status() : Status(Error(path_, 0, std::string("cannot write: ") +
                                                                  std::strerror(error)));
  }
  return *closed_;
}

}  // namespace zemra::view
