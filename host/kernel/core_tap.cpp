// What the message tap hands out beyond the messages: the regions a message handed its
// receiver and the kernel's answers to each operation. Runs only while something taps.
#include <algorithm>

#include "host/kernel/core.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Handles are plain words of a message; the kernel does not know the message's layout, so
// every aligned word naming a region the receiver may read is taken. Handles are never
// reused, so a word that only looks like one costs bytes, never a wrong record.
void Core::SnapshotRegions(const CoreObject& receiver, QueuedMessage& message) {
  message.regions.clear();
  if (std::none_of(options_.sinks.begin(), options_.sinks.end(),
                   [](const MessageSink* sink) { return sink->WantsRegions(); })) {
    return;
  }
  const std::vector<uint8_t>& bytes = message.bytes;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const ORegionHandle handle = ReadWord(bytes.data(), static_cast<uint32_t>(at / 4));
    if (handle == 0) continue;
    const bool seen = std::any_of(message.regions.begin(), message.regions.end(),
                                  [&](const TappedRegion& r) { return r.handle == handle; });
    if (seen) continue;
    TappedRegion region{handle, {}};
    if (regions_.ContentsFor(receiver.oid, handle, &region.bytes)) {
      message.regions.push_back(std::move(region));
    }
  }
}

void Core::TapAnswer(CoreObject& object, int32_t result, const uint32_t (&words)[6],
                     std::span<const uint8_t> payload) {
  if (!object.answering) return;  // not an answer to a request (a malformed frame)
  const auto op = static_cast<uint32_t>(*object.answering);
  object.answering.reset();
  DrainTaps();
  const link::OperationInfo* info = link::FindOperation(op);
  TappedOperation tapped{object.oid,
                         object.name,
                         info != nullptr ? info->name : std::string_view("?"),
                         static_cast<uint16_t>(op),
                         result,
                         {},
                         payload,
                         object.handling ? object.current.seq : 0,
                         NowNs()};
  std::copy(std::begin(words), std::end(words), std::begin(tapped.words));
  std::copy(std::begin(object.answeringArgs), std::end(object.answeringArgs),
            std::begin(tapped.args));
  tapped.told = !answering_;
  tapped.request = object.answeringPayload;
  FeedSinks([&](MessageSink& sink) { sink.OnOperation(tapped); });
}

}  // namespace zemra::kernel
