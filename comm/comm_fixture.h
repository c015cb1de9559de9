// The fixture of the subject and observer tests: a fresh scripted kernel record, a fresh
// subject (ready entry 5 of this object) and observer (notify entry 7 of this object)
// installed in the test image, every Send kept, and stdout captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "comm/comm_test_support.h"
#include "shm/rc_region.h"

namespace commtest {

class CommFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a message through an entry as the kernel delivers it from `sender`.
  testkit::Delivery Deliver(OEntryFunction entry, const Bytes& message, OID sender);
  // Registers an observer at the subject through the control entry; the record.
  OObserverInfo& AddObserver(const OEntryAddress& observer, uint32_t skip, uint32_t minUnits,
                             uint32_t maxUnits, uint32_t command = 7);
  // A ready message from that observer (sender its own OID) through the ready entry.
  void Ready(const OEntryAddress& observer, uint32_t command,
             const std::vector<uint32_t>& returned = {}, uint32_t type = 261);
  // A region of `size` bytes at `offset` in a region another object owns; the test holds
  // the creator's reference.
  RCRegion* PeerData(uint32_t offset, uint32_t size = 16);

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  std::unique_ptr<OSubject> subject;
  std::unique_ptr<OObserver> observer;
  SentMessages sent;
  std::unique_ptr<testkit::StdoutCapture> out;
  testkit::ScriptedKernel::PeerRegion peer{};
  std::vector<RCRegion*> ownedRegions;
};

}  // namespace commtest
