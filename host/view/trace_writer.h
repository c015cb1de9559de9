// --trace FILE: every message of a run as Chrome trace event JSON (Perfetto reads it). Each
// object is a thread of process 1 named after the object; a handled message is a complete
// event ("X") on its receiver's thread, named by its decoded type, with sender, receiver,
// selector and size as arguments, and a flow ("s" at the send on the sender's thread, "f" at
// the delivery) joins the two. A reply is an instant event ("i") on the replier's thread
// named "Reply to" and the message's name, with a flow (category "reply") to the waiter's
// thread. Times are the run's clock, so a virtual-time run writes the same file every time.
// Each event is written straight into the file's buffer: a message costs no allocation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/base/result.h"
#include "host/view/json_names.h"
#include "host/view/json_out.h"

namespace zemra::view {

struct TracedMessage {
  std::string_view name;  // decoded message type
  uint32_t sender;
  uint32_t receiver;
  int32_t selector;
  uint32_t size;
  uint64_t flowId;
  uint64_t sentNs;
  uint64_t startNs;
  uint64_t endNs;
  int64_t command = -1;  // the command word of a message that has one, else -1 (not written)
};

struct TracedReply {
  std::string_view name;  // of the message answered
  uint32_t from;          // the object that replied
  uint32_t to;            // the waiter
  int32_t selector;       // of the message answered
  uint32_t size;
  uint64_t flowId;  // the message's
  uint64_t timeNs;
};

class TraceWriter {
 public:
  // A writer of the file at path, or why the file cannot be written.
  static Result<std::unique_ptr<TraceWriter>> Open(const std::string& path);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void NameThread(uint32_t oid, std::string_view name);
  void Message(const TracedMessage& message);
  void Reply(const TracedReply& reply);
  // Ends the JSON document; the destructor does it too. An error when the file did not take
  // every byte (a full disk, say): it then ends at the first write that failed.
  Status Close();

 private:
  TraceWriter(std::FILE* file, std::string path) : out_(file), path_(std::move(path)) {}
  // Starts the next event of the array.
  void Next();

  JsonOut out_;
  std::string path_;
  std::optional<Status> closed_;
  JsonNames messageNames_;
  JsonNames replyNames_{"Reply to "};
  bool first_ = true;
};

}  // namespace zemra::view
