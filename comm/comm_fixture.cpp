/*
 * Builds a subject and an observer for each test, points the image's globals at them so that the
 * entry functions reach them, and takes them down again. Messages go in through the scripted
 * kernel's Deliver, and what the objects send is kept in `sent`.
 */
#include "comm/comm_fixture.h"

namespace commtest {

void CommFixture::SetUp() {
  kernel.Reset();
  subject = std::make_unique<OSubject>();
  observer = std::make_unique<OObserver>();
  imageSubject = subject.get();
  imageObserver = observer.get();
  subject->SetReadyEntry(kOwnReady);
  observer->SetNotify(kOwnNotify);
  sent.Install(kernel);
  peer = kernel.CreatePeerRegion(4096);
  out = std::make_unique<testkit::StdoutCapture>();
}

void CommFixture::TearDown() {
  out.reset();
  // The subject and observer go before the reference counts are checked, so a reference they still
  // hold at their end and do not drop shows up there.
  subject.reset();
  observer.reset();
  imageSubject = nullptr;
  imageObserver = nullptr;
  scriptedEntry = nullptr;
  for (RCRegion* region : ownedRegions) {
    EXPECT_EQ(region->ReferenceCount(), 1) << "a reference was left over";
    region->DropRef();
  }
  kernel.Reset();
}

testkit::Delivery CommFixture::Deliver(OEntryFunction entry, const Bytes& message, OID sender) {
  return kernel.Deliver(entry, message, sender);
}

OObserverInfo& CommFixture::AddObserver(const OEntryAddress& entry, uint32_t skip,
                                        uint32_t minUnits, uint32_t maxUnits, uint32_t command) {
  // The sender is the observer's own OID. The record returned is the one at the front of the
  // subject's list.
  Deliver(&ControlEntry, ControlBytes(command, entry, skip, minUnits, maxUnits), entry.oid);
  EXPECT_FALSE(subject->Observers().empty());
  return *subject->Observers().front();
}

void CommFixture::Ready(const OEntryAddress& entry, uint32_t command,
                        const std::vector<uint32_t>& returned, uint32_t type) {
  Deliver(&ReadyEntry, ReadyBytes(type, command, entry, returned), entry.oid);
}

RCRegion* CommFixture::PeerData(uint32_t offset, uint32_t size) {
  auto* region = new RCRegion(peer.handle, offset, peer.base + offset, size);
  // TearDown drops this reference, so a test must not drop it itself.
  ownedRegions.push_back(region);
  return region;
}

}  // namespace commtest
