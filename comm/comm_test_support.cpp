/*
 * Stands in for an object's image in the tests: entry functions that pass messages to the current
 * subject and observer, builders of the messages' bytes, and a queue of what was sent. The entries
 * find their objects through the globals, which a fixture or an InstalledPair must set before a
 * delivery. Install catches each Send into the queue, and Pump feeds the queue back through the
 * entries until it is empty.
 */
#include "comm/comm_test_support.h"

#include <cstring>

#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"
#include "shm/shm_unit_allocator.h"

namespace commtest {

OSubject* imageSubject = nullptr;
OObserver* imageObserver = nullptr;
// Body of ScriptedEntry, set by a test; while empty, that entry does nothing.
std::function<void(const void*)> scriptedEntry;

void ControlEntry(const void* message) {
  imageSubject->ControlHandler(message, StatusOk);
  // Word 2 is the observer's OID. When it is the subject's own object, the entry returns without
  // ExitEntry.
  if (message != nullptr && ReadWord(message, 2) == imageSubject->ReadyEntry().oid) return;
  ExitEntry();
}

// A disconnect order names the entry the subject answered with, its ready entry, and the
// remove goes there: this image's ready entry passes control messages on as the control
// entry does.
void ReadyEntry(const void* message) {
  if (message != nullptr && ReadWord(message, 0) == MsgControl) {
    // ControlEntry sees to ExitEntry itself, hence the return.
    ControlEntry(message);
    return;
  }
  imageSubject->ReadyHandler(message);
  ExitEntry();
}

void ConnectEntry(const void* message) {
  imageObserver->ConnectHandler(message, StatusOk);
  ExitEntry();
}

void NotifyEntry(const void* message) {
  {
    // The inner block ends the record's life before ExitEntry is called.
    ONotifyRecord record;
    imageObserver->NotifyHandler(message, record);
  }
  ExitEntry();
}

namespace {

void ScriptedEntry(const void* message) {
  if (scriptedEntry) scriptedEntry(message);
}

// Fills the table from a constructor during static initialization, so a test needs no call for it.
// Rows past the five in use get selector -1.
struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {kControlSelector, &ControlEntry};
    entryTable[1] = {kReadySelector, &ReadyEntry};
    entryTable[2] = {kConnectSelector, &ConnectEntry};
    entryTable[3] = {kNotifySelector, &NotifyEntry};
    entryTable[4] = {kScriptedSelector, &ScriptedEntry};
    for (int i = 5; i < kEntryTableRows; ++i) entryTable[i] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes(4 * words.size());
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

Bytes ControlBytes(uint32_t command, const OEntryAddress& observer, uint32_t skip,
                   uint32_t minUnits, uint32_t maxUnits, const std::string& name) {
  // Seven words take 28 bytes, and the name's field fills the other 128 up to 156. At most 127
  // bytes of the name are copied, so a zero always ends it.
  Bytes bytes = Words({12, command, observer.oid, static_cast<uint32_t>(observer.selector), skip,
                       minUnits, maxUnits});
  bytes.resize(156, 0);
  std::memcpy(bytes.data() + 28, name.data(), std::min<size_t>(name.size(), 127));
  return bytes;
}

Bytes ConnectOrderBytes(uint32_t command, const OEntryAddress& subject, const std::string& name) {
  // Unlike the control message, the length follows the name: four words, the name and its zero, so
  // "abc" gives 20 bytes.
  Bytes bytes = Words({6, command, subject.oid, static_cast<uint32_t>(subject.selector)});
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0);
  return bytes;
}

Bytes ControlReplyBytes(uint32_t status, const OEntryAddress& subject, int32_t protocolWord) {
  return Words({13, status, subject.oid, static_cast<uint32_t>(subject.selector),
                static_cast<uint32_t>(protocolWord)});
}

Bytes ReadyBytes(uint32_t type, uint32_t command, const OEntryAddress& observer,
                 const std::vector<uint32_t>& returned) {
  // Type 14 returns its words in pairs, so 4 words count as 2; for other types they count as 4.
  // The words themselves are appended alike.
  const uint32_t count = type == 14 ? static_cast<uint32_t>(returned.size() / 2)
                                    : static_cast<uint32_t>(returned.size());
  Bytes bytes =
      Words({type, command, observer.oid, static_cast<uint32_t>(observer.selector), count});
  for (uint32_t w : returned) {
    Bytes word = Words({w});
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  return bytes;
}

// A delivery may send more, which joins the queue and is pumped in the same call. A message for
// another selector is taken off and counted but not delivered.
size_t SentMessages::Pump(testkit::ScriptedKernel& kernel,
                          const std::function<void()>& afterNotify) {
  size_t delivered = 0;
  while (!bytes.empty()) {
    // Copied, since Pop removes the request along with its bytes.
    const testkit::Request request = requests.front();
    const Bytes message = Pop();
    if (request.selector == kNotifySelector) {
      kernel.Deliver(&NotifyEntry, message, testkit::kOwnOID);
      if (afterNotify) afterNotify();
    } else if (request.selector == kReadySelector) {
      kernel.Deliver(&ReadyEntry, message, testkit::kOwnOID);
    }
    ++delivered;
  }
  return delivered;
}

void SentMessages::Install(testkit::ScriptedKernel& kernel) {
  // The bytes are copied into `bytes` and the request is kept without them; the two queues stay in
  // step, one element each per Send. The hook holds `this`, so the object must stay in place while
  // the kernel may call it. sendResult is read at each Send, so a test can change it between
  // sends.
  kernel.OnSend([this](const testkit::Request& request) {
    bytes.emplace_back(request.bytes.begin(), request.bytes.end());
    requests.push_back({request.target, request.selector, {}});
    return sendResult;
  });
}

// Takes over the same globals as CommFixture, so only one pair or fixture can be installed at a
// time.
InstalledPair::InstalledPair(testkit::ScriptedKernel& kernel) {
  kernel.Reset();
  imageSubject = &subject;
  imageObserver = &observer;
  subject.SetReadyEntry(kOwnReady);
  observer.SetNotify(kOwnNotify);
  sent.Install(kernel);
}

InstalledPair::~InstalledPair() {
  imageSubject = nullptr;
  imageObserver = nullptr;
}

// The queue must not be empty. Both fronts go together to keep bytes and requests matched.
Bytes SentMessages::Pop() {
  Bytes front = std::move(bytes.front());
  bytes.pop_front();
  requests.pop_front();
  return front;
}

ShmSnapshot TakeShmSnapshot() {
  uint64_t freeBytes = 0;
  // Sums the sizes of the free stretches, so a snapshot tells their total apart from their number.
  for (const ShmUnitHeader* tail : shmUnitAllocator.FreeSpace())
    freeBytes += LoadLayout<ShmUnitHeader>(tail).size;
  return {rcRegionAllocator.FreeCount(), shmUnitAllocator.ReleasedUnits().size(),
          shmUnitAllocator.FreeSpace().size(), freeBytes};
}

}  // namespace commtest
