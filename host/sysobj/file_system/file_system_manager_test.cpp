/*
 * Drives the file system service in one process through the scripted kernel and checks its
 * replies, the regions it keeps attached and the files on disk. SetUp hands over a fresh root
 * folder, starts the image and sends initialize; the tests then send requests as one client or
 * another. File data does not travel in the messages: it passes through a region that the open
 * request names, so tests fill or inspect its memory around a write or read. TearDown sends
 * destroy and takes the root back, because the service object is a global that outlives a single
 * test.
 */
#include "host/sysobj/file_system/file_system_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "host/base/unique_fd.h"
#include "host/link/host_services.h"
#include "host/sysobj/common/test_words.h"
#include "host/sysobj/file_system/held_root_services.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"
#include "testkit/test_folder.h"

namespace zemra::sysobj {
namespace {

using testing::Words;

constexpr OID kClient = 0x50;
constexpr OID kOtherClient = 0x51;

// The path field is the first 128 bytes and the rest stays zero: a path of 127 characters still
// ends in a null, one of 128 fills the field without one. The copy is not checked against size, so
// size must cover the field for long paths.
std::vector<uint8_t> PathRequest(const std::string& path, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), path.data(), std::min(path.size(), size_t{128}));
  return bytes;
}

class FileSystemManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
    root_ = UniqueFd(open((dir_ + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Only the number is passed on, so root_ has to stay open until TearDown. It is handed over
    // before startup, so the service can ask for it from its first entry on.
    testing::HandRootOver(root_.get());
    kernel.Reset();
    kernel.SetMayWriteGrantedBuffers(true);  // the service's right on the platform
    const uint32_t record[1] = {4096};
    ASSERT_TRUE(kernel.RunStartup(record));
    testkit::Delivery init = kernel.DeliverTo(0, Words({0, 0, 0}), kKernelOID);
    ASSERT_EQ(init.replies.at(0), Words({2, 0}));
    // Access 2 is what the opens here succeed with; a region made with 1 is refused in a test
    // below.
    buffer_ = kernel.CreatePeerRegion(16384, 2);
  }
  void TearDown() override {
    kernel.DeliverTo(3, Words({0, 0, 0}), kKernelOID);  // destroy
    testing::HandRootOver(-1);
  }

  // Checks that the entry ended and answered exactly once. With no reply it returns an empty
  // vector instead of indexing into an empty list.
  std::vector<uint8_t> Ask(int32_t selector, const std::vector<uint8_t>& request,
                           OID client = kClient) {
    testkit::Delivery d = kernel.DeliverTo(selector, request, client);
    EXPECT_TRUE(d.exited);
    EXPECT_EQ(d.replies.size(), 1u);
    return d.replies.empty() ? std::vector<uint8_t>{} : d.replies[0];
  }

  // Words 0 to 31 hold the path, then come the flags at byte 128, the region handle at 132 and the
  // claimed buffer size at 136, which makes 140 bytes. A handle of 0 selects the fixture's buffer,
  // so 0 itself cannot be sent.
  std::vector<uint8_t> OpenRequest(const std::string& path, uint32_t flags, uint32_t size = 16384,
                                   ORegionHandle handle = 0) {
    std::vector<uint8_t> bytes = PathRequest(path, 140);
    WriteWord(bytes.data(), 32, flags);
    WriteWord(bytes.data(), 33, handle != 0 ? handle : buffer_.handle);
    WriteWord(bytes.data(), 34, size);
    return bytes;
  }

  // The reply is a status word followed by the signed file handle, which is -1 when the open is
  // refused.
  int32_t OpenFile(const std::string& path, uint32_t flags, OID client = kClient) {
    std::vector<uint8_t> reply = Ask(kFsOpenSelector, OpenRequest(path, flags), client);
    EXPECT_EQ(ReadWord(reply.data(), 0), 0u) << path;
    return ReadSignedWord(reply.data(), 1);
  }

  // The instance is shared by the whole process, hence the Reset in SetUp.
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::TestFolder folder_{"file-system-manager"};
  std::string dir_;
  UniqueFd root_;
  testkit::ScriptedKernel::PeerRegion buffer_{};
};

TEST_F(FileSystemManagerTest, WritesAndReadsThroughTheClientsTransferBuffer) {
  int32_t handle = OpenFile("log.txt", 2 | 0x100 | 0x200);
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
  std::memcpy(buffer_.base, "twelve bytes", 12);
  EXPECT_EQ(Ask(kFsWriteSelector, Words({static_cast<uint32_t>(handle), 0, 12})), Words({0, 12}));
  // Position 7 is just past "twelve ", so 5 of the 12 bytes remain and the read of 100 below is
  // answered with 5.
  EXPECT_EQ(Ask(kFsSeekSelector, Words({static_cast<uint32_t>(handle), 7, SEEK_SET})),
            Words({0, 7}));
  // Cleared so that bytes left from the write cannot pass for bytes read.
  std::memset(buffer_.base, 0, 16);
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(handle), 0, 100})), Words({0, 5}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.base), 5), "bytes");

  std::vector<uint8_t> stat = Ask(kFsStatSelector, PathRequest("log.txt", 128));
  ASSERT_EQ(stat.size(), 16u);
  EXPECT_EQ(ReadWord(stat.data(), 0), 0u);
  EXPECT_EQ(ReadWord(stat.data(), 1), 12u);
  EXPECT_EQ(stat[12], 0);
  EXPECT_EQ(Ask(kFsCloseSelector, Words({static_cast<uint32_t>(handle)})), Words({0}));
  // A second open with the same buffer does not attach it again.
  OpenFile("log.txt", 0);
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
}

TEST_F(FileSystemManagerTest, LengthsBeyondTheRealBufferAreRefused) {
  // The client claims more than the region holds: the real size wins.
  std::vector<uint8_t> reply = Ask(kFsOpenSelector, OpenRequest("big.txt", 1 | 0x100, 1 << 20));
  ASSERT_EQ(ReadWord(reply.data(), 0), 0u);
  uint32_t handle = ReadWord(reply.data(), 1);
  // One byte over the region's 16384 is refused whole, with a count of 0, not shortened to fit;
  // the next line shows that the exact size passes.
  EXPECT_EQ(Ask(kFsWriteSelector, Words({handle, 0, 16385})), Words({kFsInvalid, 0}));
  EXPECT_EQ(Ask(kFsWriteSelector, Words({handle, 0, 16384})), Words({0, 16384}));
  // Without an open there is no buffer to transfer through.
  EXPECT_EQ(Ask(kFsReadSelector, Words({handle, 0, 1}), kOtherClient), Words({kFsInvalid, 0}));
}

TEST_F(FileSystemManagerTest, BufferThatCannotBeAttachedIsRefusedAndTheOneInUseStays) {
  std::ofstream(dir_ + "/root/kept.txt") << "kept";
  int32_t kept = OpenFile("kept.txt", 0);
  auto readOnly = kernel.CreatePeerRegion(16384, 1);
  std::vector<uint8_t> reply =
      Ask(kFsOpenSelector, OpenRequest("x.txt", 1 | 0x100, 16384, readOnly.handle));
  // Both refusals, for a read-only region and for a handle that names no region, carry the handle
  // -1.
  EXPECT_EQ(reply, Words({kFsAccessDenied, static_cast<uint32_t>(-1)}));
  reply = Ask(kFsOpenSelector, OpenRequest("x.txt", 1 | 0x100, 16384, 0x7777));
  EXPECT_EQ(reply, Words({kFsAccessDenied, static_cast<uint32_t>(-1)}));
  // The file opened before still reads through the buffer it was opened with.
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(kept), 0, 16})), Words({0, 4}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.base), 4), "kept");
}

TEST_F(FileSystemManagerTest, PathsAreCheckedAndConfined) {
  struct Case {
    std::string path;
    uint32_t status;
  };
  // The flags create a missing file, so the 127-character name opens, but a missing parent folder
  // is still not found. The 128-character name leaves no room for the ending null.
  for (const Case& c :
       {Case{"../outside.txt", kFsAccessDenied}, Case{"no-such-dir/missing.txt", kFsNotFound},
        Case{std::string(127, 'p'), 0}, Case{std::string(128, 'p'), kFsInvalid}}) {
    std::vector<uint8_t> reply = Ask(kFsOpenSelector, OpenRequest(c.path, 1 | 0x100));
    // Labelled by length, since the long paths are only runs of one letter.
    EXPECT_EQ(ReadWord(reply.data(), 0), c.status) << c.path.size();
  }
}

TEST_F(FileSystemManagerTest, FilesBelongToTheirClientAndCloseWhenItEnds) {
  std::ofstream(dir_ + "/root/shared.txt") << "abc";
  int32_t handle = OpenFile("shared.txt", 0);
  auto other = kernel.CreatePeerRegion(4096, 2);
  // The other client's open fails, but names a buffer of its own.
  std::vector<uint8_t> refused =
      Ask(kFsOpenSelector, OpenRequest("missing.txt", 0, 4096, other.handle), kOtherClient);
  EXPECT_EQ(ReadWord(refused.data(), 0), static_cast<uint32_t>(kFsNotFound));
  // Another client cannot use the handle, even with a buffer of its own.
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(handle), 0, 3}), kOtherClient),
            Words({kFsInvalid, 0}));
  // The second word names the object that ended, apart from who sends the message: from the other
  // client nothing changes, from the kernel the buffer is detached and the handle stops working.
  std::vector<uint8_t> ended = Words({kObjectEndedMessageType, kClient});
  kernel.DeliverTo(kFsObjectEndedSelector, ended, kOtherClient);  // only the kernel tells
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
  kernel.DeliverTo(kFsObjectEndedSelector, ended, kKernelOID);
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 0);
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(handle), 0, 3})),
            Words({kFsInvalid, 0}));
}

TEST_F(FileSystemManagerTest, RegionNamedByTwoClientsStaysMappedUntilBothAreDone) {
  std::ofstream(dir_ + "/root/one.txt") << "one";
  int32_t mine = OpenFile("one.txt", 0);
  int32_t theirs = OpenFile("one.txt", 0, kOtherClient);
  // Two clients name the region, yet it is attached once; it must outlast the first of them to
  // end.
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
  std::vector<uint8_t> ended = Words({kObjectEndedMessageType, kClient});
  kernel.DeliverTo(kFsObjectEndedSelector, ended, kKernelOID);
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 1);
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(theirs), 0, 8}), kOtherClient),
            Words({0, 3}));
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(mine), 0, 8})),
            Words({kFsInvalid, 0}));
  // The other client moves to a buffer of its own: the shared one is let go.
  auto own = kernel.CreatePeerRegion(4096, 2);
  // A successful open that names another region replaces the client's buffer, and nobody else is
  // using the old one by now.
  Ask(kFsOpenSelector, OpenRequest("one.txt", 0, 4096, own.handle), kOtherClient);
  EXPECT_EQ(kernel.AttachCount(buffer_.handle), 0);
  EXPECT_EQ(kernel.AttachCount(own.handle), 1);
}

// The service holds its root by descriptor: a root renamed and replaced during the run is
// still the one served, and the folder now at the old path gets nothing.
TEST_F(FileSystemManagerTest, RootRenamedDuringTheRunStaysTheOneServed) {
  std::ofstream(dir_ + "/root/before.txt") << "before";
  ASSERT_EQ(rename((dir_ + "/root").c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
  // This file exists only in the new folder, so opening it would succeed if the service looked its
  // root up by path again.
  std::ofstream(dir_ + "/root/planted.txt") << "planted";

  int32_t read = OpenFile("before.txt", 0);
  EXPECT_EQ(Ask(kFsReadSelector, Words({static_cast<uint32_t>(read), 0, 16})), Words({0, 6}));
  EXPECT_EQ(std::memcmp(buffer_.base, "before", 6), 0);
  EXPECT_EQ(ReadWord(Ask(kFsOpenSelector, OpenRequest("planted.txt", 0)).data(), 0),
            static_cast<uint32_t>(kFsNotFound));
  int32_t made = OpenFile("after.txt", 1 | 0x100);
  std::memcpy(buffer_.base, "after", 5);
  EXPECT_EQ(Ask(kFsWriteSelector, Words({static_cast<uint32_t>(made), 0, 5})), Words({0, 5}));
  EXPECT_EQ(testkit::ReadWholeFile(dir_ + "/moved/after.txt"), "after");
  EXPECT_NE(access((dir_ + "/root/after.txt").c_str(), F_OK), 0);
}

TEST_F(FileSystemManagerTest, LifecycleFromTheKernelSharesTheRequestSelectors) {
  testkit::Delivery start = kernel.DeliverTo(1, Words({0, 0, 0}), kKernelOID);
  ASSERT_EQ(start.replies.size(), 1u);
  EXPECT_EQ(start.replies[0], Words({2, 0}));
  // The same selector from a client is an open request.
  std::vector<uint8_t> reply = Ask(1, OpenRequest("missing.txt", 0));
  // Not found shows that the path was looked up, so the message was served as an open and not
  // answered as a start.
  EXPECT_EQ(ReadWord(reply.data(), 0), static_cast<uint32_t>(kFsNotFound));
}

}  // namespace
}  // namespace zemra::sysobj
