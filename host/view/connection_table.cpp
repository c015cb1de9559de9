/*
 * Keeps one entry per pair of subject and observer, fed from messages and from the replies to
 * them. A message is tried as a connect order, then as a remove, then as data; a reply counts only
 * if it answers an add-observer request. Figures turns the entries into rows, using the names
 * given to NameObject.
 */
#include "host/view/connection_table.h"

#include <algorithm>
#include <cstring>

#include "comm/control_messages.h"
#include "comm/protocol.h"
#include "host/stats/connection_message.h"
#include "runtime/wire.h"

namespace zemra::view {
namespace {

// Gives 0 for a word that is not wholly there: index 1 needs 8 bytes, so a message of 7 yields 0.
uint32_t Word(std::span<const uint8_t> bytes, uint32_t index) {
  return bytes.size() >= 4 * (index + 1) ? ReadWord(bytes.data(), index) : 0;
}

bool IsAdd(uint32_t command) {
  return command == ControlAddObserverV10 || command == ControlAddObserverSelf ||
         command == ControlAddObserver;
}

bool IsRemove(uint32_t command) {
  return command == ControlRemoveObserverV10 || command == ControlRemoveObserverSelf ||
         command == ControlRemoveObserver;
}

}  // namespace

bool ConnectionTable::OnMessage(const kernel::TappedMessage& m) {
  const std::span<const uint8_t> bytes = m.bytes;
  const uint32_t type = Word(bytes, 0);
  if (type == MsgConnect && m.senderName == "OServiceManager") {
    if (bytes.size() < sizeof(OConnectOrder) || Word(bytes, 1) != CommandConnect) return false;
    const OConnectOrder order = LoadLayout<OConnectOrder>(bytes.data());
    const auto* text = reinterpret_cast<const char*>(bytes.data()) + kConnectOrderNameOffset;
    // The name may lack its terminator, so the search for it stops at the message's end or at the
    // field's size, whichever comes first.
    const size_t room =
        std::min<size_t>(bytes.size() - kConnectOrderNameOffset, kConnectionNameSize);
    // A repeated order for the same pair only renames the entry; its counts and joined state stay.
    Entry& entry = entries_[{order.subject.oid, m.receiver}];
    entry.name.assign(text, strnlen(text, room));
    return true;
  }
  if (type == MsgControl && bytes.size() >= 8 && IsRemove(Word(bytes, 1))) {
    // The observer sends the remove to the subject, so receiver and sender give the key in
    // subject, observer order. The entry and its counts are kept.
    auto found = entries_.find({m.receiver, m.sender});
    if (found == entries_.end() || !found->second.joined) return false;
    found->second.joined = false;
    return true;
  }
  const std::optional<stats::ConnectionMessage> data = stats::ReadConnectionMessage(m);
  if (!data || data->kind == stats::ConnectionMessage::Kind::NotReady) return false;
  // Data only flows once joined; a connection made before the table was watching shows up here.
  Entry& entry = entries_[{data->key.subject, data->key.observer}];
  if (data->kind == stats::ConnectionMessage::Kind::Notify) {
    ++entry.notifies;
    entry.bytes += data->bytes;
  } else {
    ++entry.readies;
  }
  entry.joined = true;
  return true;
}

bool ConnectionTable::OnReply(const kernel::TappedReply& r) {
  if (Word(r.request, 0) != MsgControl || r.request.size() < 8 || !IsAdd(Word(r.request, 1))) {
    return false;
  }
  if (r.bytes.size() < sizeof(ControlReplyMessage) || Word(r.bytes, 0) != MsgControlReply) {
    return false;
  }
  const bool accepted = Word(r.bytes, 1) == StatusOk;
  // The reply comes from the subject, so from and to already match the key's order.
  Entry& entry = entries_[{r.from, r.to}];
  if (entry.joined == accepted) return false;
  entry.joined = accepted;
  return true;
}

std::vector<ConnectionFigures> ConnectionTable::Figures() const {
  auto name = [this](OID oid) {
    auto found = names_.find(oid);
    return found != names_.end() ? found->second : "object " + std::to_string(oid);
  };
  std::vector<ConnectionFigures> out;
  for (const auto& [key, entry] : entries_) {
    out.push_back({name(key.first), name(key.second), entry.name, entry.joined, entry.notifies,
                   entry.readies, entry.bytes});
  }
  return out;
}

}  // namespace zemra::view
