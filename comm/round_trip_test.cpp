// A subject and an observer of this object run hundreds of data cycles in each protocol;
// afterwards every region has come back and the pool and the allocator are where they were.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/comm_fixture.h"
#include "runtime/wire.h"

namespace {

using namespace commtest;

class RoundTripTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    for (RCRegion*& vector : vectors) {
      vector = new RCRegion(64);
      std::memset(vector->Base(), 0x11, 64);
    }
  }
  void TearDown() override {
    for (RCRegion* vector : vectors) {
      EXPECT_EQ(vector->ReferenceCount(), 1);
      vector->DropRef();
    }
    CommFixture::TearDown();
  }

  // One cycle as an application runs it: a prepared vector and a copy, then delivery; the
  // observer's side hands every notify on and signals ready again.
  void Cycle(uint32_t n) {
    subject->SetData(vectors[n % 2]);
    const uint32_t stamp = n;
    subject->SetData(&stamp, sizeof stamp);
    subject->DeliverToObservers();
    sent.Pump(kernel, [this] {
      ++notifies;
      observer->SignalReady();
    });
  }

  void RunCycles(uint32_t count) {
    observer->SignalReady();
    sent.Pump(kernel, nullptr);
    Cycle(0);  // the first use of each unit length cuts the units the loop then reuses
    const ShmSnapshot before = TakeShmSnapshot();
    notifies = 0;
    for (uint32_t n = 1; n <= count; ++n) Cycle(n);
    EXPECT_EQ(notifies, count);
    EXPECT_EQ(TakeShmSnapshot(), before);
    EXPECT_EQ(observer->Data().Count(), 0u);
  }

  void Disconnect() {
    Deliver(&ConnectEntry, ConnectOrderBytes(1, kOwnReady), testkit::kLoaderOID);
    EXPECT_EQ(observer->SubjectCount(), 0u);
    EXPECT_EQ(subject->ObserverCount(), 0u);
  }

  RCRegion* vectors[2] = {};
  uint32_t notifies = 0;
};

TEST_F(RoundTripTest, RegionProtocolGivesBackEveryRegion) {
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  Deliver(&ConnectEntry, ConnectOrderBytes(0, kOwnControl), testkit::kLoaderOID);
  ASSERT_EQ(observer->Subjects().front().protocol, ProtocolRegion);
  RunCycles(300);
  Disconnect();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
}

TEST_F(RoundTripTest, V10ProtocolGivesBackEveryRegion) {
  // An older subject in another object asks for V10 and hands the repeat to this object's
  // subject, which keeps the V10 record the data then flows through.
  kernel.OnRequest(kPeerOID, [this](const testkit::Request& request, std::span<uint8_t> reply) {
    Bytes answer = ControlReplyBytes(0, kOwnReady, -1);
    if (ReadWord(request.bytes.data(), 1) == ControlAddObserverV10) {
      auto delivery = kernel.Deliver(
          &ControlEntry, Bytes(request.bytes.begin(), request.bytes.end()), testkit::kOwnOID);
      answer = delivery.replies.at(0);
      WriteWord(answer.data(), 4, static_cast<uint32_t>(-1));
    }
    std::memcpy(reply.data(), answer.data(), reply.size());
    return 0;
  });
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  Deliver(&ConnectEntry, ConnectOrderBytes(0, kPeerControl), testkit::kLoaderOID);
  ASSERT_EQ(observer->Subjects().front().protocol, ProtocolV10);
  ASSERT_EQ(subject->Observers().front()->protocol, ProtocolV10);
  RunCycles(300);
  EXPECT_EQ(subject->LockedRegionCount(), 0u);
  Disconnect();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
}

}  // namespace
