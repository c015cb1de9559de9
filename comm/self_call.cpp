/*
 * Runs an entry function of this object in-process and carries its answer back through a heap
 * record. SendToSelf appends the record to selfCalls and the message to runningCalls, then calls
 * the entry. ReplyToSelf fills the record at the back and moves it to the front, where
 * ReceiveFromSelf or CancelSelfCall later finds and frees it. runningCalls covers just the time an
 * entry runs, while an answered record stays in selfCalls until collected. An entry that leaves
 * through ExitEntry is cleaned up by a hook installed here.
 */
#include "comm/self_call.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/entry_table.h"
#include "runtime/init_order.h"
#include "runtime/kernel.h"

std::list<SelfCallRecord*> selfCalls ZEMRA_INIT_ORDER(ZEMRA_INIT_SAME_OBJECT_CALLS);

namespace {

// The same-object calls whose entries run now, innermost last.
struct RunningCall {
  const void* message;
  SelfCallRecord* record;
};
std::vector<RunningCall> runningCalls;

// Compares addresses and never reads the record, so it can be asked about a record that may
// already be released.
std::list<SelfCallRecord*>::iterator Find(SelfCallRecord* record) {
  return std::find(selfCalls.begin(), selfCalls.end(), record);
}

void Release(SelfCallRecord* record) {
  delete[] record->replyData;
  delete record;
}

// An entry that ends its message with ExitEntry never returns to the SendToSelf calls that
// ran it: their records, answered or not, are released here, and none of their messages is
// taken for this object's own any more.
void ReleaseRunningCalls() {
  for (const RunningCall& call : runningCalls) {
    auto it = Find(call.record);
    if (it == selfCalls.end()) continue;  // cancelled and answered already
    selfCalls.erase(it);
    Release(call.record);
  }
  // SendToSelf's own trimming of this vector is not reached after ExitEntry, so every nesting
  // level is dropped here at once.
  runningCalls.clear();
}

struct InstallExitEntryHook {
  InstallExitEntryHook() { SetExitEntryHook(&ReleaseRunningCalls); }
} installExitEntryHook ZEMRA_INIT_ORDER(ZEMRA_INIT_SAME_OBJECT_CALLS);

}  // namespace

// A call of size 0 stores a null message in runningCalls; the null test keeps a null argument from
// matching it.
bool IsSelfCallMessage(const void* message) {
  return message != nullptr &&
         std::any_of(runningCalls.begin(), runningCalls.end(),
                     [&](const RunningCall& call) { return call.message == message; });
}

OStatus SendToSelf(int32_t selector, const void* message, uint32_t size, SelfCallRecord** record) {
  if (record == nullptr) return StatusNotCreated;
  *record = new (std::nothrow) SelfCallRecord;
  if (*record == nullptr) return StatusUnavailable;
  OEntryFunction entry = FindEntryFunction(selector);
  if (entry == nullptr) {
    delete *record;
    *record = nullptr;
    return StatusReplyFailed;
  }
  // Queued before the entry runs, because ReplyToSelf finds its call by looking at the back of the
  // list.
  selfCalls.push_back(*record);
  const void* argument = size == 0 ? nullptr : message;
  const size_t depth = runningCalls.size();
  runningCalls.push_back({argument, *record});
  entry(argument);
  // An ExitEntry that came back (no kernel to end the message) has released the record.
  if (runningCalls.size() > depth) runningCalls.resize(depth);
  // A call cancelled inside the entry and then answered is already released: it must be
  // looked for, not read.
  auto it = Find(*record);
  // The record went either with a late answer to a cancelled call or with ExitEntry.
  if (it == selfCalls.end()) {
    *record = nullptr;
    return StatusRefused;
  }
  // An answer lost to lack of memory also ends here with StatusOk; ReceiveFromSelf then reports
  // it.
  if ((*record)->state != SelfCallPending) return StatusOk;
  selfCalls.erase(it);
  Release(*record);
  *record = nullptr;
  return StatusRefused;
}

OStatus ReplyToSelf(const void* reply, uint32_t size) {
  if (selfCalls.empty()) return StatusRefused;
  SelfCallRecord* record = selfCalls.back();
  if (record == nullptr) {
    selfCalls.pop_back();
    return StatusFailed;
  }
  switch (record->state) {
    case SelfCallPending:
      selfCalls.pop_back();
      // Moving the answered record uncovers the next waiting call. With outer A and inner B the
      // list is A, B; B's answer makes it B, A, so the following answer goes to A.
      selfCalls.push_front(record);
      if (size == 0) {
        record->state = SelfCallReplied;
        return StatusOk;
      }
      record->replyData = new (std::nothrow) uint8_t[size];
      if (record->replyData == nullptr) {
        record->state = SelfCallNoMemory;
        return StatusUnavailable;
      }
      // Copied, so the handler may answer from a buffer on its own stack.
      std::memcpy(record->replyData, reply, size);
      record->replySize = size;
      record->state = SelfCallReplied;
      return StatusOk;
    case SelfCallReplied:
    case SelfCallNoMemory:
      // Answered records sit in front of waiting ones, so one at the back means that no call is
      // waiting.
      return StatusRefused;
    case SelfCallAbandoned:
      selfCalls.pop_back();
      Release(record);
      return StatusNoSuchEntry;
  }
  selfCalls.pop_back();
  Release(record);
  return StatusFailed;
}

OStatus ReceiveFromSelf(SelfCallRecord* record, void* buffer, uint32_t size,
                        uint32_t* replySizeOut) {
  auto it = Find(record);
  if (it == selfCalls.end()) return StatusNoSuchEntry;
  switch (record->state) {
    case SelfCallReplied:
      // Set before the size check, so a caller refused with StatusBufferTooSmall learns how much
      // room it needs.
      if (replySizeOut != nullptr) *replySizeOut = record->replySize;
      // Size 0 skips both check and copy but still uses up the answer.
      if (size != 0) {
        if (size < record->replySize) return StatusBufferTooSmall;
        if (record->replySize > 0) std::memcpy(buffer, record->replyData, record->replySize);
      }
      selfCalls.erase(it);
      Release(record);
      return StatusOk;
    case SelfCallPending:
      return StatusNotDelivered;
    case SelfCallAbandoned:
      return StatusNoSuchEntry;
    case SelfCallNoMemory:
      selfCalls.erase(it);
      Release(record);
      return StatusUnknownCommand;
  }
  return StatusFailed;
}

OStatus CancelSelfCall(SelfCallRecord* record) {
  auto it = Find(record);
  if (it == selfCalls.end()) return StatusNoSuchEntry;
  switch (record->state) {
    case SelfCallReplied:
    case SelfCallNoMemory:
      selfCalls.erase(it);
      Release(record);
      return StatusOk;
    case SelfCallPending:
      // The entry is still running and its answer will look for this record at the back, so it is
      // only marked; ReplyToSelf frees it when the answer comes.
      record->state = SelfCallAbandoned;
      return StatusOk;
    case SelfCallAbandoned:
      return StatusNoSuchEntry;
  }
  return StatusFailed;
}

OStatus CallSelf(int32_t selector, const void* message, uint32_t size, void* buffer,
                 uint32_t bufferSize) {
  SelfCallRecord* record = nullptr;
  OStatus result = SendToSelf(selector, message, size, &record);
  if (result != StatusOk) return result;
  result = ReceiveFromSelf(record, buffer, bufferSize, nullptr);
  // The caller of CallSelf never sees the record and could not retry with it, so the kept answer
  // is thrown away.
  if (result == StatusBufferTooSmall) CancelSelfCall(record);
  return result;
}
