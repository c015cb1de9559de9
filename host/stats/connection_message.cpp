// Layouts from comm/data_messages.h, read with memcpy and checked against the message's size.
#include "host/stats/connection_message.h"

#include <algorithm>
#include <cstring>

#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "host/kernel/message_names.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::stats {
namespace {

// The layout, zero past the message's end, when the message holds at least its head.
template <class Layout>
std::optional<Layout> Load(const kernel::TappedMessage& m, size_t head) {
  if (m.bytes.size() < head) return std::nullopt;
  Layout layout{};
  std::memcpy(&layout, m.bytes.data(), std::min(m.bytes.size(), sizeof layout));
  return layout;
}

// What a notify hands over, counted into read: its regions and their bytes. size is the
// message's size.
void CountCarried(const ORegionNotifyMessage& notify, size_t size, ConnectionMessage* read) {
  // The subtraction cannot wrap, because Load has already refused messages shorter than the offset
  // of entries. The division drops an entry that is cut off.
  const size_t sent = (size - offsetof(ORegionNotifyMessage, entries)) / sizeof(ORegionEntry);
  // A negative dataCount becomes zero before the cast, which would otherwise turn it into a huge
  // count.
  const size_t count = std::min({static_cast<size_t>(std::max<int16_t>(notify.dataCount, 0)), sent,
                                 static_cast<size_t>(kMaxNotifyEntries)});
  read->regions = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) read->bytes += notify.entries[i].size;
}

void CountCarried(const ONotifyMessage& notify, size_t size, ConnectionMessage* read) {
  // The walk is held to the smallest of the bytes present, the data area's size and the usedBytes
  // claimed, with a negative claim taken as zero.
  const size_t area =
      std::min({size - offsetof(ONotifyMessage, data), static_cast<size_t>(kNotifyDataAreaSize),
                static_cast<size_t>(std::max(notify.usedBytes, 0))});
  size_t at = 0;
  for (int32_t i = 0; i < notify.dataCount && at + 4 <= area; ++i) {
    const uint32_t kind = ReadWord(notify.data + at, 0);
    if (kind == RegionData) {
      // A region entry in this protocol raises the region count but adds nothing to bytes.
      ++read->regions;
      at += kRegionDataEntrySize;
    } else if (kind == InlineData && at + kInlineDataHeadSize <= area) {
      const uint32_t inlined = ReadWord(notify.data + at, 1);
      // The length is compared with the room left rather than added to the position, so a huge
      // value cannot wrap; the head check above keeps the subtraction from going below zero.
      if (inlined > area - at - kInlineDataHeadSize) break;
      read->bytes += inlined;
      at += kInlineDataHeadSize + inlined;
    } else {
      // The size of an entry of another kind is not known, so the walk stops and keeps what it has
      // counted.
      break;
    }
  }
}

template <class Layout>
std::optional<ConnectionMessage> ReadNotify(const kernel::TappedMessage& m, size_t head) {
  const std::optional<Layout> notify = Load<Layout>(m, head);
  if (!notify) return std::nullopt;
  // A notify travels from subject to observer: the selector it arrived on is the observer's entry,
  // and the subject's ready entry comes from the body.
  ConnectionMessage read{ConnectionMessage::Kind::Notify,
                         {m.sender, notify->subject.selector, m.receiver, m.selector}};
  CountCarried(*notify, m.bytes.size(), &read);
  return read;
}

template <class Layout>
std::optional<ConnectionMessage> ReadReady(const kernel::TappedMessage& m) {
  // The message must reach as far as dataCount; anything cut off after that reads as zero.
  const std::optional<Layout> loaded = Load<Layout>(m, offsetof(Layout, dataCount));
  if (!loaded) return std::nullopt;
  const Layout& ready = *loaded;
  ConnectionMessage::Kind kind;
  if (ready.command == ReadySignal) {
    kind = ConnectionMessage::Kind::Ready;
  } else if (ready.command == NotReadySignal) {
    kind = ConnectionMessage::Kind::NotReady;
  } else {
    return std::nullopt;
  }
  // The mirror of ReadNotify: here the receiver is the subject, and the observer's entry comes
  // from the body. Both directions therefore give the same key, which lets callers match a ready
  // to its notify.
  return ConnectionMessage{kind, {m.receiver, m.selector, m.sender, ready.observer.selector}};
}

}  // namespace

std::optional<ConnectionMessage> ReadConnectionMessage(const kernel::TappedMessage& m) {
  // The name tells a system object's request from a library message of the same type word.
  kernel::MessageNameRoom room;
  const std::string_view name =
      kernel::MessageNameIn(room, m.receiverName, m.sender == kKernelOID, m.selector, m.bytes);
  if (name == "MsgNotify") {
    return ReadNotify<ORegionNotifyMessage>(m, offsetof(ORegionNotifyMessage, entries));
  }
  if (name == "MsgNotifyV10") return ReadNotify<ONotifyMessage>(m, offsetof(ONotifyMessage, data));
  if (name == "MsgReady") return ReadReady<OReadyMessage>(m);
  if (name == "MsgReadyV10") return ReadReady<OReadyMessageV10>(m);
  return std::nullopt;
}

}  // namespace zemra::stats
