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

template <class Layout>
bool Fits(const kernel::TappedMessage& m) {
  return m.bytes.size() >= offsetof(Layout, dataCount) + sizeof(Layout::dataCount);
}

std::optional<ConnectionMessage> ReadRegionNotify(const kernel::TappedMessage& m) {
  if (!Fits<ORegionNotifyMessage>(m)) return std::nullopt;
  ORegionNotifyMessage notify{};
  std::memcpy(&notify, m.bytes.data(), std::min(m.bytes.size(), sizeof notify));
  ConnectionMessage read{ConnectionMessage::Kind::Notify,
                         {m.sender, notify.subject.selector, m.receiver, m.selector}};
  const size_t sent = (m.bytes.size() - offsetof(ORegionNotifyMessage, entries)) /
                      sizeof(ORegionEntry);
  const size_t count =
      std::min({static_cast<size_t>(std::max<int16_t>(notify.dataCount, 0)), sent,
                static_cast<size_t>(kMaxNotifyEntries)});
  read.regions = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) read.bytes += notify.entries[i].size;
  return read;
}

std::optional<ConnectionMessage> ReadInlineNotify(const kernel::TappedMessage& m) {
  if (!Fits<ONotifyMessage>(m)) return std::nullopt;
  ONotifyMessage notify{};
  std::memcpy(&notify, m.bytes.data(), std::min(m.bytes.size(), sizeof notify));
  ConnectionMessage read{ConnectionMessage::Kind::Notify,
                         {m.sender, notify.subject.selector, m.receiver, m.selector}};
  const size_t area = std::min({m.bytes.size() - offsetof(ONotifyMessage, data),
                                static_cast<size_t>(kNotifyDataAreaSize),
                                static_cast<size_t>(std::max(notify.usedBytes, 0))});
  size_t at = 0;
  for (int32_t i = 0; i < notify.dataCount && at + 4 <= area; ++i) {
    const uint32_t kind = ReadWord(notify.data + at, 0);
    if (kind == RegionData) {
      ++read.regions;
      at += kRegionDataEntrySize;
    } else if (kind == InlineData && at + kInlineDataHeadSize <= area) {
      const uint32_t size = ReadWord(notify.data + at, 1);
      if (size > area - at - kInlineDataHeadSize) break;
      read.bytes += size;
      at += kInlineDataHeadSize + size;
    } else {
      break;
    }
  }
  return read;
}

template <class Layout>
std::optional<ConnectionMessage> ReadReady(const kernel::TappedMessage& m) {
  if (!Fits<Layout>(m)) return std::nullopt;
  Layout ready{};
  std::memcpy(&ready, m.bytes.data(), std::min(m.bytes.size(), sizeof ready));
  ConnectionMessage::Kind kind;
  if (ready.command == ReadySignal) {
    kind = ConnectionMessage::Kind::Ready;
  } else if (ready.command == NotReadySignal) {
    kind = ConnectionMessage::Kind::NotReady;
  } else {
    return std::nullopt;
  }
  return ConnectionMessage{kind, {m.receiver, m.selector, m.sender, ready.observer.selector}};
}

}  // namespace

std::optional<ConnectionMessage> ReadConnectionMessage(const kernel::TappedMessage& m) {
  // The name tells a system object's request from a library message of the same type word.
  const std::string name =
      kernel::MessageName(m.receiverName, m.sender == kKernelOID, m.selector, m.bytes);
  if (name == "MsgNotify") return ReadRegionNotify(m);
  if (name == "MsgNotifyV10") return ReadInlineNotify(m);
  if (name == "MsgReady") return ReadReady<OReadyMessage>(m);
  if (name == "MsgReadyV10") return ReadReady<OReadyMessageV10>(m);
  return std::nullopt;
}

}  // namespace zemra::stats
