// --trace FILE as a message sink: every message the tap hands out is written with its decoded
// name; replies go in as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/base/result.h"
#include "host/kernel/message_tap.h"
#include "host/view/trace_writer.h"

namespace zemra::kernel {

class TraceSink final : public MessageSink {
 public:
  // A sink writing the file at path, or why it cannot be written.
  static Result<std::unique_ptr<TraceSink>> Open(const std::string& path);

  void NameObject(OID oid, std::string_view name) { writer_->NameThread(oid, name); }
  void OnMessage(const TappedMessage& message) override;
  void OnReply(const TappedReply& reply) override;
  // The file written whole, or why not (view::TraceWriter::Close).
  Status Close() { return writer_->Close(); }

 private:
  explicit TraceSink(std::unique_ptr<view::TraceWriter> writer) : writer_(std::move(writer)) {}
  std::unique_ptr<view::TraceWriter> writer_;
};

}  // namespace zemra::kernel
