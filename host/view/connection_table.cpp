#include "host/view/connection_table.h"

#include <algorithm>
#include <cstring>

#include "comm/control_messages.h"
#include "comm/protocol.h"
#include "runtime/wire.h"

namespace zemra::view {
namespace {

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

bool ConnectionTable::OnMessage(OID sender, OID receiver, std::string_view senderName,
                                std::span<const uint8_t> bytes) {
  const uint32_t type = Word(bytes, 0);
  if (bytes.size() < 4) return false;
  if (type == MsgConnect && senderName == "OServiceManager") {
    if (bytes.size() < sizeof(OConnectOrder) || Word(bytes, 1) != CommandConnect) return false;
    const OConnectOrder order = LoadLayout<OConnectOrder>(bytes.data());
    const auto* text = reinterpret_cast<const char*>(bytes.data()) + kConnectOrderNameOffset;
    const size_t room =
        std::min<size_t>(bytes.size() - kConnectOrderNameOffset, kConnectionNameSize);
    Entry& entry = entries_[{order.subject.oid, receiver}];
    entry.name.assign(text, strnlen(text, room));
    return true;
  }
  if (type == MsgControl && bytes.size() >= 8 && IsRemove(Word(bytes, 1))) {
    auto found = entries_.find({receiver, sender});
    if (found == entries_.end() || !found->second.joined) return false;
    found->second.joined = false;
    return true;
  }
  const bool notify = type == MsgNotify || type == MsgNotifyV10;
  const bool ready = type == MsgReady || type == MsgReadyV10;
  if (!notify && !ready) return false;
  // Data only flows once joined; a connection made before the table was watching shows up here.
  Entry& entry = notify ? entries_[{sender, receiver}] : entries_[{receiver, sender}];
  if (notify) ++entry.notifies;
  if (ready) ++entry.readies;
  entry.bytes += bytes.size();
  entry.joined = true;
  return true;
}

bool ConnectionTable::OnReply(OID from, OID to, std::span<const uint8_t> request,
                              std::span<const uint8_t> reply) {
  if (Word(request, 0) != MsgControl || request.size() < 8 || !IsAdd(Word(request, 1))) {
    return false;
  }
  if (reply.size() < sizeof(ControlReplyMessage) || Word(reply, 0) != MsgControlReply) return false;
  const bool accepted = Word(reply, 1) == StatusOk;
  Entry& entry = entries_[{from, to}];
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
