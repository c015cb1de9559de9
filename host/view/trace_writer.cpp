// Events are written as they come, one per line, inside one traceEvents array.
#include "host/view/trace_writer.h"

#include <cinttypes>

namespace zemra::view {
namespace {

// Microseconds with three decimals, as the format expects.
std::string Micros(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
  return text;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::unique_ptr<TraceWriter> TraceWriter::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return nullptr;
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", file);
  return std::unique_ptr<TraceWriter>(new TraceWriter(file));
}

TraceWriter::TraceWriter(std::FILE* file) : file_(file) {}

TraceWriter::~TraceWriter() {
  Close();
}

void TraceWriter::Begin() {
  std::fputs(first_ ? "\n" : ",\n", file_);
  first_ = false;
}

void TraceWriter::NameThread(uint32_t oid, const std::string& name) {
  if (file_ == nullptr) return;
  Begin();
  std::fprintf(file_,
               "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":%u,"
               "\"args\":{\"name\":%s}}",
               oid, JsonString(name).c_str());
}

void TraceWriter::Message(const TracedMessage& m) {
  if (file_ == nullptr) return;
  std::string name = JsonString(m.name);
  Begin();
  std::fprintf(file_,
               "{\"name\":%s,\"cat\":\"message\",\"ph\":\"s\",\"id\":%" PRIu64
               ",\"pid\":1,\"tid\":%u,\"ts\":%s}",
               name.c_str(), m.flowId, m.sender, Micros(m.sentNs).c_str());
  Begin();
  std::fprintf(file_,
               "{\"name\":%s,\"cat\":\"message\",\"ph\":\"X\",\"pid\":1,\"tid\":%u,\"ts\":%s,"
               "\"dur\":%s,\"args\":{\"sender\":%u,\"receiver\":%u,\"selector\":%d,"
               "\"size\":%u",
               name.c_str(), m.receiver, Micros(m.startNs).c_str(),
               Micros(m.endNs - m.startNs).c_str(), m.sender, m.receiver, m.selector, m.size);
  if (m.command >= 0) std::fprintf(file_, ",\"command\":%" PRId64, m.command);
  std::fputs("}}", file_);
  Begin();
  std::fprintf(file_,
               "{\"name\":%s,\"cat\":\"message\",\"ph\":\"f\",\"bp\":\"e\",\"id\":%" PRIu64
               ",\"pid\":1,\"tid\":%u,\"ts\":%s}",
               name.c_str(), m.flowId, m.receiver, Micros(m.startNs).c_str());
}

void TraceWriter::Close() {
  if (file_ == nullptr) return;
  std::fputs("\n]}\n", file_);
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace zemra::view
