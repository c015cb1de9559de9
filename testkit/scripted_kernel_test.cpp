/*
 * Checks the test kernel through the calls an image would make: a test issues them, then compares
 * their results with the record, region state and console text that ScriptedKernel keeps. The
 * kernel tests share the one process-wide instance, and the fixture resets it before each test, so
 * scripts, handlers and recorded calls don't carry over, though live regions do. One static calls
 * the kernel before main and stores the outcome for a later test to judge. The last test covers
 * StdoutCapture alone, without the fixture.
 */
#include "testkit/scripted_kernel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "runtime/kernel.h"
#include "runtime/wire.h"
#include "testkit/stdout_capture.h"

namespace {

using testkit::ScriptedKernel;

// A static of the test binary that reaches the kernel while the binary loads: the kit must
// already be installed.
struct AsksOwnOIDWhileLoading {
  OID oid = 0;
  int32_t result = -100;
  // Runs during static initialisation, before main and any Reset, so the outcome is stored in
  // members and checked once the tests run.
  AsksOwnOIDWhileLoading() { result = GetOwnOID(&oid); }
} asksWhileLoading;

class ScriptedKernelTest : public ::testing::Test {
 protected:
  // The first Reset of the process also sets aside the calls made during loading, which LoadRecord
  // returns from then on.
  void SetUp() override { kernel.Reset(); }
  ScriptedKernel& kernel = ScriptedKernel::Get();
};

TEST_F(ScriptedKernelTest, InstalledBeforeStaticsOfTheBinaryRun) {
  EXPECT_EQ(asksWhileLoading.result, kKernelOk);
  EXPECT_EQ(asksWhileLoading.oid, testkit::kOwnOID);
  // An assertion rather than an expectation, since the next line indexes the first element.
  ASSERT_FALSE(kernel.LoadRecord().empty());
  EXPECT_EQ(kernel.LoadRecord()[0].slot, KernelSlot::BeginImage);
}

TEST_F(ScriptedKernelTest, RecordsCallsInOrderWithArgumentsAndBytes) {
  // The handler runs in place of the peer and writes into the caller's own buffer. It sets only
  // the first byte, 41 + 1 = 42; the other three keep the caller's zeros, so the recorded reply is
  // {42, 0, 0, 0}.
  kernel.OnRequest(0x77, [](const testkit::Request& request, std::span<uint8_t> reply) {
    EXPECT_EQ(request.selector, 5);
    reply[0] = static_cast<uint8_t>(request.bytes[0] + 1);
    return 0;
  });
  uint8_t request[2] = {41, 0};
  uint8_t reply[4] = {};
  EXPECT_EQ(Call(0x77, 5, request, 2, reply, 4), 0);
  EXPECT_EQ(reply[0], 42);
  EXPECT_EQ(Send(0x78, 7, "abc", 3), 0);

  const auto& calls = kernel.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Name(), "Call");
  // Target 0x77, selector 5, two request bytes, four bytes of reply room.
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{0x77, 5, 2, 4}));
  EXPECT_EQ(calls[0].message, (std::vector<uint8_t>{41, 0}));
  EXPECT_EQ(calls[0].reply, (std::vector<uint8_t>{42, 0, 0, 0}));
  EXPECT_EQ(calls[1].Name(), "Send");
  EXPECT_EQ(calls[1].message, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Only Calls count as requests to a selector; the Send to selector 7 does not.
  EXPECT_EQ(kernel.CallsToSelector(5).size(), 1u);
  EXPECT_TRUE(kernel.CallsToSelector(7).empty());
}

TEST_F(ScriptedKernelTest, ScriptedFailuresAreConsumedInOrder) {
  // Code 3 for two calls: the third finds the script used up and, with no handler registered,
  // succeeds.
  kernel.FailNext(KernelSlot::Call, 3, 2);
  uint8_t reply[4] = {9, 9, 9, 9};
  EXPECT_EQ(Call(1, 1, nullptr, 0, reply, 4), 3);
  EXPECT_EQ(Call(1, 1, nullptr, 0, reply, 4), 3);
  EXPECT_EQ(Call(1, 1, nullptr, 0, reply, 4), 0);
  kernel.FailAlways(KernelSlot::Send, 4);
  EXPECT_EQ(Send(1, 1, nullptr, 0), 4);
  EXPECT_EQ(Send(1, 1, nullptr, 0), 4);
  kernel.FailAlways(KernelSlot::Send, 0);
  EXPECT_EQ(Send(1, 1, nullptr, 0), 0);
  // A scripted failure is recorded like any other call, with its code as the result.
  EXPECT_EQ(kernel.Calls()[0].result, 3);
}

TEST_F(ScriptedKernelTest, NamesPageSizeAndReplyHandles) {
  OID oid = kNoOID;
  EXPECT_EQ(FindObjectByName("OServiceManager", &oid), kKernelNotFound);
  EXPECT_EQ(oid, kNoOID);
  kernel.AddObject("OServiceManager", 0x30);
  EXPECT_EQ(FindObjectByName("OServiceManager", &oid), 0);
  EXPECT_EQ(oid, 0x30u);
  EXPECT_EQ(kernel.Calls().back().text, "OServiceManager");

  uint32_t size = 0;
  kernel.SetPageSize(8192);
  EXPECT_EQ(GetPageSize(&size), 0);
  EXPECT_EQ(size, 8192u);

  kernel.OnRequest(0x30, [](const testkit::Request& r, std::span<uint8_t> reply) {
    // Doubles the first word of the request, so the 21 sent below comes back as 42.
    WriteWord(reply.data(), 0, ReadWord(r.bytes.data(), 0) * 2);
    return 0;
  });
  OReplyHandle handle;
  uint8_t request[4];
  WriteWord(request, 0, 21);
  EXPECT_EQ(SendForReply(0x30, 4, request, 4, &handle), 0);
  uint8_t reply[4] = {};
  EXPECT_EQ(ReceiveReply(handle, reply, 4), 0);
  EXPECT_EQ(ReadWord(reply, 0), 42u);
  // The block as laid out: handle, size, result preset to 1, spare, handle again, then the
  // caller's block {15, 0, handle}.
  const testkit::RecordedCall& receive = kernel.Calls().back();
  // ReceiveReply reaches the kernel as a trap, so it is recorded under the trap's class and
  // number.
  ASSERT_EQ(receive.Name(), "Trap(0,2)");
  const int64_t h0 = handle.word0;
  const int64_t h1 = handle.word1;
  EXPECT_EQ(receive.args, (std::vector<int64_t>{h0, h1, 4, 1, h0, h1, 15, 0, h0, h1}));
  // This call is recorded too, and growing the vector can move its elements, so receive must not
  // be read from here on.
  EXPECT_NE(ReceiveReply(handle, reply, 4), 0);  // a reply is collected once
}

TEST_F(ScriptedKernelTest, RegionMappingsShareMemoryAtTheirOwnAddresses) {
  ORegionHandle handle = 0;
  void* base = nullptr;
  ASSERT_EQ(NewSharedMemoryRegion(4096, 2, &handle, &base), 0);
  EXPECT_NE(handle, 0u);
  uint8_t* other = kernel.MapElsewhere(handle);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, base);
  // Seven bytes take the terminator along, which the string comparison through the other mapping
  // needs.
  std::memcpy(base, "shared", 7);
  EXPECT_STREQ(reinterpret_cast<char*>(other), "shared");
  EXPECT_EQ(kernel.RegionSize(handle), 4096u);
  EXPECT_EQ(DetachMemoryRegion(handle), kKernelAccessDenied);  // never one's own region
  EXPECT_EQ(AllowToAttachMemoryRegion(handle, 1, 0, 0), 0);
  EXPECT_EQ(kernel.AllowedMode(handle), 1);
  EXPECT_EQ(DeleteSharedMemoryRegion(handle), 0);
  EXPECT_TRUE(kernel.RegionDeleted(handle));
  EXPECT_STREQ(reinterpret_cast<char*>(other), "shared");  // other mappings stay valid
}

// Open descriptors of this process.
size_t OpenDescriptors() {
  // The iterator's own descriptor is counted as well. It is there in every reading, so two counts
  // can be compared, but one alone is not exact.
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(ScriptedKernelTest, DeletedRegionLetsItsMemoryGoOnceNothingAttachesIt) {
  const size_t before = OpenDescriptors();
  ORegionHandle handle = 0;
  void* base = nullptr;
  ASSERT_EQ(NewSharedMemoryRegion(4096, 2, &handle, &base), 0);
  uint8_t* other = kernel.MapElsewhere(handle);
  ASSERT_NE(other, nullptr);
  std::memcpy(base, "kept", 5);
  EXPECT_EQ(DeleteSharedMemoryRegion(handle), 0);
  EXPECT_TRUE(kernel.RegionDeleted(handle));
  // The region's descriptor is closed although other is still mapped: a mapping outlives the
  // descriptor it was made from. That also explains why no new mapping can be made below.
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(kernel.MapElsewhere(handle), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(other), "kept");  // a mapping made before stays valid
  munmap(other, 4096);
}

TEST_F(ScriptedKernelTest, ResetForgetsOnlyRegionsThatAreDeletedAndUnattached) {
  ORegionHandle gone = 0, live = 0;
  void* base = nullptr;
  // Three cases meet one Reset: gone is deleted and unattached, live is not deleted, and attached
  // is deleted but still mapped by the image. Only the first may vanish.
  ASSERT_EQ(NewSharedMemoryRegion(4096, 2, &gone, &base), 0);
  ASSERT_EQ(NewSharedMemoryRegion(4096, 2, &live, &base), 0);
  // A peer's region that the image maps, deleted by the peer: it stays for the image.
  const ORegionHandle attached = kernel.CreatePeerRegion(4096, 1).handle;
  void* mapping = nullptr;
  ASSERT_EQ(AttachMemoryRegion(attached, 1, &mapping), 0);
  ASSERT_EQ(DeleteSharedMemoryRegion(gone), 0);
  ASSERT_EQ(kernel.DeletePeerRegion(attached), 0);
  kernel.Reset();
  EXPECT_FALSE(kernel.RegionExists(gone));
  EXPECT_TRUE(kernel.RegionDeleted(attached));
  EXPECT_EQ(kernel.AttachCount(attached), 1);
  EXPECT_TRUE(kernel.RegionExists(live));
  // Regions outlast Reset, so the test gives back the two that are left.
  EXPECT_EQ(DetachMemoryRegion(attached), 0);
  EXPECT_EQ(DeleteSharedMemoryRegion(live), 0);
}

TEST_F(ScriptedKernelTest, PeerRegionAttachesWithinTheAllowedMode) {
  auto peer = kernel.CreatePeerRegion(4096, 1);
  std::memcpy(peer.base, "peer", 5);
  void* base = nullptr;
  // The peer allows mode 1, so asking for mode 2 is refused and leaves no attachment behind; the
  // count after the next attach is 1.
  EXPECT_EQ(AttachMemoryRegion(peer.handle, 2, &base), kKernelAccessDenied);
  ASSERT_EQ(AttachMemoryRegion(peer.handle, 1, &base), 0);
  EXPECT_NE(base, peer.base);
  EXPECT_STREQ(static_cast<char*>(base), "peer");
  EXPECT_EQ(kernel.AttachCount(peer.handle), 1);
  uint32_t size = 0;
  EXPECT_EQ(GetRegionSize(peer.handle, &size), 0);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(DeleteSharedMemoryRegion(peer.handle), kKernelAccessDenied);
  EXPECT_EQ(DetachMemoryRegion(peer.handle), 0);
  EXPECT_EQ(kernel.AttachCount(peer.handle), 0);
  // With the attachment gone, a second detach answers not found, unlike detaching one's own
  // region, which is denied.
  EXPECT_EQ(DetachMemoryRegion(peer.handle), kKernelNotFound);
}

TEST_F(ScriptedKernelTest, ReadOnlyMappingIsReallyReadOnly) {
  auto peer = kernel.CreatePeerRegion(4096, 1);
  void* base = nullptr;
  ASSERT_EQ(AttachMemoryRegion(peer.handle, 1, &base), 0);
  // The write runs in a child process, so the fault ends that child and not the test run. Without
  // volatile the compiler could drop the store, as nothing reads it.
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(base) = 1, "");
}

// Entry functions are plain function pointers without a context argument, so they report through
// these globals. seenTail starts at 1 so that a zero shows it was really written.
int deliveredRuns = 0;
OID seenSender = 0;
uint32_t seenTail = 1;

void EntryThatExits(const void* message) {
  ++deliveredRuns;
  GetMessageSender(&seenSender);
  // For a four-byte message, word 1 is the first word behind its end and word 63 covers bytes 252
  // to 255. The OR is zero only if both are.
  seenTail = ReadWord(message, 1) | ReadWord(message, 63);
  Reply("ok", 2);
  ExitEntry();
  // Not reached during a delivery, since ExitEntry does not come back. If it did, the count would
  // be 2 and the test's check for 1 would fail.
  ++deliveredRuns;
}

void EntryThatReturns(const void*) {
  ++deliveredRuns;
}

TEST_F(ScriptedKernelTest, DeliverRunsTheEntryUntilItExitsOrReturns) {
  deliveredRuns = 0;
  uint8_t message[4] = {1, 2, 3, 4};
  testkit::Delivery d = kernel.Deliver(&EntryThatExits, message, 0x55);
  EXPECT_TRUE(d.exited);
  EXPECT_FALSE(d.returned);
  EXPECT_EQ(deliveredRuns, 1);
  EXPECT_EQ(seenSender, 0x55u);
  EXPECT_EQ(seenTail, 0u);  // words behind a short message read zero
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], (std::vector<uint8_t>{'o', 'k'}));

  // No sender is given, so the default applies. The run count carries on from the first delivery,
  // hence 2 below.
  d = kernel.Deliver(&EntryThatReturns, message);
  EXPECT_TRUE(d.returned);
  EXPECT_FALSE(d.exited);
  EXPECT_EQ(deliveredRuns, 2);

  // Outside a delivery there is nobody to answer and nothing to end.
  EXPECT_EQ(Reply("x", 1), kKernelNotInEntry);
  // With no delivery to leave, ExitEntry returns an error to its caller instead of ending
  // anything.
  EXPECT_EQ(ExitEntry(), kKernelNotInEntry);
  OID sender = 0;
  EXPECT_EQ(GetMessageSender(&sender), kKernelNotInEntry);
}

TEST_F(ScriptedKernelTest, ConsoleKeepsOutputAndHandsOutTypedBytes) {
  // The result is the number of bytes written, not a kernel code.
  EXPECT_EQ(ConsoleWrite("hi\n", 3), 3);
  EXPECT_EQ(kernel.ConsoleOutput(), "hi\n");
  kernel.TypeAtConsole("ab");
  char c = 0;
  EXPECT_EQ(ConsoleRead(&c), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(ConsoleRead(&c), 1);
  EXPECT_EQ(c, 'b');
  // Both typed bytes are used up; 0 means there is no input, and the read does not wait for more.
  EXPECT_EQ(ConsoleRead(&c), 0);
}

TEST(StdoutCaptureTest, KeepsCompleteLines) {
  testkit::StdoutCapture capture;
  // The last piece has no line end, so Text includes it and Lines does not.
  std::cout << "first line" << std::endl << "\tsecond" << std::endl << "unfinished";
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first line", "\tsecond"}));
  EXPECT_EQ(capture.Text(), "first line\n\tsecond\nunfinished");
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
