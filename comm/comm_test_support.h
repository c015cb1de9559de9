// Test image and helpers for the communication library's tests. The image's entry table holds
// the four connection entries (control 4, ready 5, connect 6, notify 7) working on whatever
// subject and observer the running test installed (the ready entry also passes control
// messages to ControlHandler, so that disconnect orders naming it reach the subject), and selector
// 10, which runs the test's own function. Message builders write real bytes word by word, so that a
// moved field fails.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "comm/observer.h"
#include "comm/subject.h"
#include "runtime/entry_address.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace commtest {

inline constexpr int32_t kControlSelector = 4;
inline constexpr int32_t kReadySelector = 5;
inline constexpr int32_t kConnectSelector = 6;
inline constexpr int32_t kNotifySelector = 7;
inline constexpr int32_t kScriptedSelector = 10;

inline constexpr OID kPeerOID = 0x2000;  // another object
inline const OEntryAddress kOwnReady{testkit::kOwnOID, kReadySelector};
inline const OEntryAddress kOwnControl{testkit::kOwnOID, kControlSelector};
inline const OEntryAddress kOwnNotify{testkit::kOwnOID, kNotifySelector};
inline const OEntryAddress kPeerNotify{kPeerOID, 9};
inline const OEntryAddress kPeerReady{kPeerOID, 3};
inline const OEntryAddress kPeerControl{kPeerOID, 2};

// What the image's entries work on; set by the running test.
extern OSubject* imageSubject;
extern OObserver* imageObserver;
extern std::function<void(const void*)> scriptedEntry;

void ControlEntry(const void* message);
void ReadyEntry(const void* message);
void ConnectEntry(const void* message);
void NotifyEntry(const void* message);

using Bytes = std::vector<uint8_t>;

Bytes Words(std::initializer_list<uint32_t> words);
Bytes ControlBytes(uint32_t command, const OEntryAddress& observer, uint32_t skip = 0,
                   uint32_t minUnits = 1, uint32_t maxUnits = 1, const std::string& name = "c");
Bytes ConnectOrderBytes(uint32_t command, const OEntryAddress& subject,
                        const std::string& name = "conn");
Bytes ControlReplyBytes(uint32_t status, const OEntryAddress& subject, int32_t protocolWord);
// A ready message: type, command, observer, then the returned words (references or pairs).
Bytes ReadyBytes(uint32_t type, uint32_t command, const OEntryAddress& observer,
                 const std::vector<uint32_t>& returned);
inline uint32_t Word(const Bytes& bytes, uint32_t index) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(4 * index + i);
  return value;
}

// Every Send the image makes, kept in order (the result answered is `sendResult`).
struct SentMessages {
  std::deque<testkit::Request> requests;
  std::deque<Bytes> bytes;
  int32_t sendResult = 0;
  void Install(testkit::ScriptedKernel& kernel);
  Bytes Pop();
  // Delivers every kept message sent to this object's notify or ready entry, as the kernel
  // would, until none is left; afterNotify runs after each notify message. The count.
  size_t Pump(testkit::ScriptedKernel& kernel, const std::function<void()>& afterNotify);
  size_t Size() const { return bytes.size(); }
};

// A subject and an observer installed as this image's entries work on them, the subject's
// ready entry and the observer's notify entry this object's, every Send kept, on a freshly
// reset kernel: what the data cycle's benchmarks drive (the tests use CommFixture). Uninstalls
// them as it goes.
struct InstalledPair {
  explicit InstalledPair(testkit::ScriptedKernel& kernel);
  ~InstalledPair();
  InstalledPair(const InstalledPair&) = delete;
  InstalledPair& operator=(const InstalledPair&) = delete;
  OSubject subject;
  OObserver observer;
  SentMessages sent;
};

// Live regions and allocator state, compared before and after a test's work.
// A leaked region keeps a pool slot; a leaked unit makes the next request cut a new one.
struct ShmSnapshot {
  uint32_t poolFree;
  size_t releasedUnits;
  size_t freeSpace;
  uint64_t freeBytes;  // the free tails of every region
  bool operator==(const ShmSnapshot&) const = default;
};
ShmSnapshot TakeShmSnapshot();

}  // namespace commtest
