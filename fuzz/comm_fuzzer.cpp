// Fuzzes the subject's control and ready handlers and the observer's connect and notify
// handlers, under the test kit with the comm tests' image (control 4, ready 5, connect 6,
// notify 7 on this object). Each input gets a fresh subject and observer. A peer region stays
// mapped for the whole run (handle printed at start), so that notify messages from a peer can
// name it. A Call to a control entry (the observer's add or remove exchange) is run through
// this object's own subject, so that a connect order can join the two.
//
// Input: a sequence of steps, each
//     op byte | sender byte | length byte | that many bytes
// op (modulo 6): 0 control, 1 ready, 2 connect, 3 notify: the bytes are a message to that
// entry from the sender the sender byte picks; 4: the subject publishes the bytes and delivers
// to its observers; 5: the messages this object sent to its own ready and notify entries are
// delivered, as the kernel would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "comm/comm_test_support.h"

namespace {

using namespace commtest;

constexpr OID kSenders[] = {testkit::kOwnOID, kPeerOID, testkit::kLoaderOID, kKernelOID,
                            kPeerOID + 1};
constexpr OEntryFunction kEntries[] = {&ControlEntry, &ReadyEntry, &ConnectEntry, &NotifyEntry};
// Sends to its own entries are delivered at most this often per step, so that a subject and
// observer that keep answering each other still end.
constexpr int kMaxPumpedMessages = 64;

testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();

void PumpOwn(SentMessages& sent) {
  for (int n = 0; n < kMaxPumpedMessages && sent.Size() != 0; ++n) {
    const testkit::Request request = sent.requests.front();
    const Bytes message = sent.Pop();
    if (request.target != testkit::kOwnOID) continue;
    if (request.selector == kNotifySelector) {
      kernel.Deliver(&NotifyEntry, message, testkit::kOwnOID);
    } else if (request.selector == kReadySelector) {
      kernel.Deliver(&ReadyEntry, message, testkit::kOwnOID);
    }
  }
}

// The subject's answer to a control Call, from a nested delivery to its control entry.
int32_t AnswerControlCall(const testkit::Request& request, std::span<uint8_t> reply) {
  static int depth = 0;
  if (request.selector != kControlSelector || depth > 0) return 0;
  ++depth;
  testkit::Delivery d = kernel.Deliver(
      &ControlEntry, Bytes(request.bytes.begin(), request.bytes.end()), testkit::kOwnOID);
  --depth;
  if (!d.replies.empty()) {
    std::memcpy(reply.data(), d.replies[0].data(), std::min(reply.size(), d.replies[0].size()));
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto peer = kernel.CreatePeerRegion(4096);
  std::printf("peer region: handle 0x%x\n", static_cast<unsigned>(peer.handle));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel.Reset();
  testkit::StdoutCapture quiet;
  auto subject = std::make_unique<OSubject>();
  auto observer = std::make_unique<OObserver>();
  imageSubject = subject.get();
  imageObserver = observer.get();
  subject->SetReadyEntry(kOwnReady);
  observer->SetNotify(kOwnNotify);
  SentMessages sent;
  sent.Install(kernel);
  kernel.OnAnyRequest(&AnswerControlCall);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 6;
    const OID sender = kSenders[data[at + 1] % std::size(kSenders)];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    const Bytes bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if (op < 4) {
      kernel.Deliver(kEntries[op], bytes, sender);
    } else if (op == 4) {
      subject->SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      subject->DeliverToObservers();
    } else {
      PumpOwn(sent);
    }
  }
  subject.reset();
  observer.reset();
  imageSubject = nullptr;
  imageObserver = nullptr;
  kernel.Reset();
  return 0;
}
