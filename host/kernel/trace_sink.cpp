// Tapped messages as trace events.
#include "host/kernel/trace_sink.h"

#include "host/kernel/message_names.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Turns tapped messages and replies into events of a trace file, each under a name decoded from
// its bytes. Open makes the writer and labels the kernel's own thread before any event is written;
// the two handlers then pass each record straight on.
Result<std::unique_ptr<TraceSink>> TraceSink::Open(const std::string& path) {
  Result<std::unique_ptr<view::TraceWriter>> writer = view::TraceWriter::Open(path);
  if (!writer.ok()) return writer.error();
  writer.value()->NameThread(kKernelOID, "kernel");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TraceSink>(new TraceSink(std::move(writer).value()));
}

void TraceSink::OnMessage(const TappedMessage& m) {
  MessageNameRoom room;
  const std::string_view name =
      MessageNameIn(room, m.receiverName, m.sender == kKernelOID, m.selector, m.bytes);
  view::TracedMessage traced{.name = name,
                             .sender = m.sender,
                             .receiver = m.receiver,
                             .selector = m.selector,
                             .size = static_cast<uint32_t>(m.bytes.size()),
                             .flowId = m.seq,
                             .sentNs = m.sentNs,
                             .startNs = m.startNs,
                             .endNs = m.endNs};
  // Connect orders, control and ready messages say what they ask for in word 1.
  if (m.bytes.size() >= 8 && name != "MsgNotify" && name.starts_with("Msg")) {
    // The size check guarantees that word 1, bytes 4 to 7, is there to read.
    traced.command = ReadWord(m.bytes.data(), 1);
  }
  writer_->Message(traced);
}

void TraceSink::OnReply(const TappedReply& r) {
  MessageNameRoom room;
  // A reply is named after the request it answers, so the roles are reversed: the replier stands
  // as the receiver and r.to as the sender.
  writer_->Reply({MessageNameIn(room, r.fromName, r.to == kKernelOID, r.selector, r.request),
                  r.from, r.to, r.selector, static_cast<uint32_t>(r.bytes.size()), r.seq,
                  r.timeNs});
}

}  // namespace zemra::kernel
