/*
 * Runs OFileSystemClient against a scripted kernel and an in-memory file service, and checks both
 * what an operation returns and what it sent. A test drives the client, then reads the kernel's
 * call record: which slots were used, how many requests went out and which words they carried.
 * Failures are injected just before the operation that should meet them, as a failing kernel slot,
 * a service status or a false byte count. The kernel is one object shared by the tests, so the
 * fixture resets it and installs the service before a test body runs.
 */
#include "libc_binding/file_system_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libc_binding/file_error.h"
#include "libc_binding/file_requests.h"
#include "runtime/wire.h"
#include "testkit/file_service.h"
#include "testkit/scripted_kernel.h"

namespace {

using testkit::RecordedCall;
using testkit::ScriptedKernel;

class FileSystemClientTest : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp, so the client already exists when the kernel is
  // reset. That works because a client that has done nothing holds no region and has made no
  // kernel call.
  void SetUp() override {
    kernel.Reset();
    service.Install();
  }

  std::vector<RecordedCall> Requests(int32_t selector) const {
    return kernel.CallsToSelector(selector);
  }

  // For names that the service does not hold yet. The first open in a test gets handle 0 and the
  // second 1, which is why the tests pass handle 0 as a literal.
  int32_t OpenNew(const char* path) { return client.Open(path, 0x302); }

  ScriptedKernel& kernel = ScriptedKernel::Get();
  testkit::FakeFileService service;
  // Declared last and so destroyed first: its destructor may still have a region to delete in the
  // kernel.
  OFileSystemClient client;
};

TEST_F(FileSystemClientTest, FirstOpenCreatesTheBufferGrantsAttachAndNamesItInTheRequest) {
  ASSERT_EQ(OpenNew("log.txt"), 0);

  auto created = kernel.CallsTo(KernelSlot::NewSharedMemoryRegion);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args[0], 16384);
  EXPECT_EQ(created[0].args[1], 2);
  // The third recorded argument holds the handle the kernel gave out. The client's handle, the
  // attach grant and the open request are all compared with it.
  ORegionHandle buffer = static_cast<ORegionHandle>(created[0].args[2]);
  EXPECT_EQ(client.BufferHandle(), buffer);
  EXPECT_EQ(kernel.AllowedMode(buffer), 2);
  ASSERT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 1u);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName)[0].text, "FileSystemManager");

  auto open = Requests(kFileOpenSelector);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args[0], service.Oid());
  // 128 bytes of path and three words: 128 + 3 * 4 = 140. The path takes up words 0 to 31, so the
  // words after it start at index 32.
  ASSERT_EQ(open[0].message.size(), 140u);
  EXPECT_STREQ(reinterpret_cast<const char*>(open[0].message.data()), "log.txt");
  EXPECT_EQ(ReadWord(open[0].message.data(), 32), 0x302u);
  EXPECT_EQ(ReadWord(open[0].message.data(), 33), buffer);
  EXPECT_EQ(ReadWord(open[0].message.data(), 34), 16384u);
  EXPECT_EQ(open[0].args[3], 8);  // reply size

  // Set up once: the next operation makes no region and looks nothing up.
  ASSERT_EQ(OpenNew("other.txt"), 1);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).size(), 1u);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 1u);
}

// Each request as sent: selector, size and words; each reply buffer as preset before the Call.
TEST_F(FileSystemClientTest, EachRequestCarriesItsWordsAndPresetsItsReply) {
  service.files["f"] = "0123456789";
  ASSERT_EQ(client.Open("f", 2), 0);
  char data[4];
  ASSERT_EQ(client.Read(0, data, 4), 4);
  ASSERT_EQ(client.Write(0, "ab", 2), 2);
  // Whence 2 counts from the end. The write of 2 bytes at position 4 left the file 10 bytes long,
  // so the new position is 10 - 3 = 7.
  ASSERT_EQ(client.Seek(0, -3, 2), 7);
  OFileInfo info;
  ASSERT_EQ(client.Stat("f", &info), 0);
  ASSERT_EQ(client.Close(0), 0);

  struct Expected {
    int32_t selector;
    std::vector<uint32_t> words;  // stat: only the path matters
    uint32_t replySize;
    std::vector<uint32_t> replyPreset;
  };
  // The first word of read, write, seek and close is the handle, 0 here. The seek offset -3
  // travels as its 32-bit pattern 0xfffffffd. Open alone presets a word that is not 0: its handle
  // starts as -1, so a reply that was never filled in cannot pass for handle 0.
  const Expected expected[] = {
      {kFileReadSelector, {0, 0, 4}, 8, {0, 0}},
      {kFileWriteSelector, {0, 0, 2}, 8, {0, 0}},
      {kFileSeekSelector, {0, static_cast<uint32_t>(-3), 2}, 8, {0, 0}},
      {kFileCloseSelector, {0}, 4, {0}},
      {kFileStatSelector, {}, 16, {0, 0, 0, 0}},
      {kFileOpenSelector, {}, 8, {0, 0xffffffffu}},
  };
  for (const Expected& e : expected) {
    auto sent = Requests(e.selector);
    ASSERT_EQ(sent.size(), 1u) << "selector " << e.selector;
    EXPECT_EQ(sent[0].args[3], e.replySize) << "selector " << e.selector;
    // Open and stat begin with a path and have no word list, which skips their size check too.
    // Stat's 128 bytes are checked after the loop.
    if (!e.words.empty()) {
      ASSERT_EQ(sent[0].message.size(), 4 * e.words.size()) << "selector " << e.selector;
      for (uint32_t i = 0; i < e.words.size(); ++i) {
        EXPECT_EQ(ReadWord(sent[0].message.data(), i), e.words[i]) << "selector " << e.selector;
      }
    }
  }
  auto stat = Requests(kFileStatSelector);
  ASSERT_EQ(stat[0].message.size(), 128u);
  EXPECT_STREQ(reinterpret_cast<const char*>(stat[0].message.data()), "f");

  // The presets, seen by a service that answers nothing.
  kernel.OnRequest(service.Oid(), [&](const testkit::Request& request, std::span<uint8_t> reply) {
    for (const Expected& e : expected) {
      if (e.selector != request.selector) continue;
      for (uint32_t i = 0; i < e.replyPreset.size(); ++i) {
        EXPECT_EQ(ReadWord(reply.data(), i), e.replyPreset[i]) << "selector " << e.selector;
      }
    }
    // Success with an untouched reply makes the client read its own presets as the answer. For
    // open that is status 0 with handle -1, which it has to refuse.
    return kKernelOk;
  });
  EXPECT_EQ(client.Open("f", 0), -1);  // status 0 with the preset handle -1
  EXPECT_EQ(client.LastError(), kFileErrorNegativeOpenHandle);
  // The results of these calls do not matter; each call only has to reach the handler above, where
  // its presets are compared.
  client.Close(0);
  client.Read(0, data, 4);
  client.Write(0, data, 4);
  client.Seek(0, 0, 0);
  client.Stat("f", &info);
}

TEST_F(FileSystemClientTest, PathsAreCheckedBeforeAnythingIsSent) {
  // The path field has 128 bytes including the terminating zero, so 127 characters are the longest
  // path that fits and 128 the shortest that does not.
  const std::string longest(127, 'p');
  const std::string tooLong(128, 'p');
  struct Case {
    const char* path;
    int32_t error;
    bool setsUp;  // the length is checked after the setup
  };
  const Case cases[] = {
      {nullptr, kFileErrorNullPath, false},
      {"a b", kFileErrorBadPathCharacter, false},
      {"dir/\xff", kFileErrorBadPathCharacter, false},
      {tooLong.c_str(), kFileErrorPathTooLong, true},
  };
  for (const Case& c : cases) {
    kernel.ClearRecord();
    // A new client for each case: one that an earlier case had set up would make no region, and
    // the count below would say nothing about this case.
    OFileSystemClient fresh;
    EXPECT_EQ(fresh.Open(c.path, 0), -1);
    EXPECT_EQ(fresh.LastError(), c.error);
    OFileInfo info;
    EXPECT_EQ(fresh.Stat(c.path, &info), -1);
    EXPECT_EQ(fresh.LastError(), c.error);
    EXPECT_TRUE(Requests(kFileOpenSelector).empty());
    EXPECT_TRUE(Requests(kFileStatSelector).empty());
    // Open and Stat both ran, yet a path that is too long accounts for one region and not two: the
    // second operation uses the buffer the first one made.
    EXPECT_EQ(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).size(), c.setsUp ? 1u : 0u);
  }
  service.files[longest] = "";
  EXPECT_EQ(client.Open(longest.c_str(), 0), 0);
  auto open = Requests(kFileOpenSelector);
  ASSERT_EQ(open.size(), 1u);
  // The string ends at the first zero byte, so equality also proves that the terminator directly
  // follows the 127 characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open[0].message.data())), longest);
}

TEST_F(FileSystemClientTest, StatNeedsAResultRecordAndCopiesTheReply) {
  EXPECT_EQ(client.Stat("f", nullptr), -1);
  EXPECT_EQ(client.LastError(), kFileErrorNullArgument);
  // The missing record is refused before any request goes out, so the service does no work for an
  // answer that has no place to go.
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::Call).empty());

  kernel.OnRequest(service.Oid(), [](const testkit::Request&, std::span<uint8_t> reply) {
    FileStatReply answer;
    answer.size = 600;
    answer.further = 0x1234;
    // 7 instead of 1 shows that the byte is passed on as it came and not reduced to 0 or 1.
    answer.isDirectory = 7;
    StoreLayout(reply.data(), answer);
    return kKernelOk;
  });
  OFileInfo info;
  ASSERT_EQ(client.Stat("f", &info), 0);
  EXPECT_EQ(info.size, 600u);
  EXPECT_EQ(info.further, 0x1234u);
  EXPECT_EQ(info.isDirectory, 7);
}

TEST_F(FileSystemClientTest, TransferArgumentsAreCheckedInOrder) {
  char data[4] = {};
  struct Case {
    int32_t handle;
    bool nullBuffer;
    uint64_t count;
    int64_t result;
    int32_t error;
  };
  // The rows fix the order of the checks: handle, then count, then buffer. A negative handle fails
  // even with count 0, while a null buffer fails only when there are bytes to move.
  const Case cases[] = {
      {0, true, 0, 0, kFileErrorNone},  // nothing to move: no buffer needed
      {-1, false, 4, -1, kFileErrorNegativeHandle},
      {-1, true, 0, -1, kFileErrorNegativeHandle},
      {0, true, 4, -1, kFileErrorNullArgument},
  };
  for (const Case& c : cases) {
    void* buffer = c.nullBuffer ? nullptr : data;
    EXPECT_EQ(client.Read(c.handle, buffer, c.count), c.result);
    EXPECT_EQ(client.LastError(), c.error);
    EXPECT_EQ(client.Write(c.handle, buffer, c.count), c.result);
    EXPECT_EQ(client.LastError(), c.error);
  }
  // The transfer of 0 bytes succeeds without a request as well.
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::Call).empty());
}

TEST_F(FileSystemClientTest, WriteGoesInBufferSizedChunks) {
  ASSERT_EQ(OpenNew("big"), 0);
  std::string data(2 * 16384 + 1000, '\0');
  // The pattern repeats every 23 bytes, and 16384 leaves a remainder of 8 when divided by 23. A
  // chunk sent twice or taken from its neighbour's place would therefore show up in the comparison
  // of the whole file.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  EXPECT_EQ(client.Write(0, data.data(), data.size()), static_cast<int64_t>(data.size()));
  auto writes = Requests(kFileWriteSelector);
  // 2 * 16384 + 1000 = 33768 bytes make two full chunks and a last one of 1000.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(ReadWord(writes[0].message.data(), 2), 16384u);
  EXPECT_EQ(ReadWord(writes[1].message.data(), 2), 16384u);
  EXPECT_EQ(ReadWord(writes[2].message.data(), 2), 1000u);
  EXPECT_EQ(service.files["big"], data);
}

TEST_F(FileSystemClientTest, WriteStopsAtTheFirstShortCount) {
  ASSERT_EQ(OpenNew("full"), 0);
  std::string data(2 * 16384 + 1000, 'z');
  // 100 is less than the 16384 asked for but still in range, so it is a short transfer and no bad
  // reply. The client returns 100 and leaves the other two chunks unsent.
  service.ReportNextCount(100);
  EXPECT_EQ(client.Write(0, data.data(), data.size()), 100);
  EXPECT_EQ(Requests(kFileWriteSelector).size(), 1u);
  EXPECT_EQ(service.files["full"].size(), 16384u);  // the fake stored the chunk, reported less
}

// The fake keeps files in memory: past its size limit a write is short, as on a full disk.
TEST_F(FileSystemClientTest, FakeServiceWritesNoFurtherThanItsFileSizeLimit) {
  ASSERT_EQ(OpenNew("big"), 0);
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Three bytes below the limit, so that a write of 8 bytes has room for 3.
  const int64_t nearEnd = testkit::FakeFileService::kMaxFileSize - 3;
  ASSERT_EQ(client.Seek(0, nearEnd, 0), nearEnd);
  EXPECT_EQ(client.Write(0, data, 8), 3);
  // A seek may go past the limit. The write there returns 0, which is a short count and not a
  // failure, and it must not make the file grow.
  ASSERT_EQ(client.Seek(0, 0x7fff0000, 0), 0x7fff0000);
  EXPECT_EQ(client.Write(0, data, 8), 0);
  EXPECT_EQ(service.files["big"].size(), testkit::FakeFileService::kMaxFileSize);
}

TEST_F(FileSystemClientTest, ReadCopiesChunksAndStopsAtTheEnd) {
  std::string data(16384 + 500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  service.files["in"] = data;
  ASSERT_EQ(client.Open("in", 0), 0);
  // Room for three chunks, but the file has 16384 + 500 bytes: the first request returns a full
  // chunk, the second 500 bytes. That short chunk ends the loop, so no third request is sent.
  std::vector<char> out(3 * 16384, 'G');
  EXPECT_EQ(client.Read(0, out.data(), out.size()), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::string(out.data(), data.size()), data);
  // The first byte after the data keeps its fill: of the last chunk only the 500 reported bytes
  // are copied, not the whole buffer.
  EXPECT_EQ(out[data.size()], 'G');
  EXPECT_EQ(Requests(kFileReadSelector).size(), 2u);
  EXPECT_EQ(client.Read(0, out.data(), 10), 0);  // at the end
}

// A service that counts more bytes than the chunk it was asked for, or a negative number, must
// not make the client copy past the chunk: the operation fails and nothing is copied.
TEST_F(FileSystemClientTest, ReplyCountsOutsideTheChunkFailWithoutCopying) {
  service.files["in"] = std::string(64, 'd');
  ASSERT_EQ(client.Open("in", 2), 0);
  // 9 is the hardest value to catch: it fits the transfer buffer and even the 16-byte array, so
  // only a comparison with the 8 bytes asked for refuses it. 16385 is one more than the buffer
  // holds.
  for (int32_t reported : {9, 16385, 1 << 30, -1, INT32_MIN}) {
    char out[16];
    std::memset(out, 'G', sizeof out);
    service.ReportNextCount(reported);
    EXPECT_EQ(client.Read(0, out, 8), -1) << reported;
    EXPECT_EQ(client.LastError(), kFileErrorBadReply);
    EXPECT_EQ(std::string(out, sizeof out), std::string(16, 'G')) << reported;

    service.ReportNextCount(reported);
    EXPECT_EQ(client.Write(0, "12345678", 8), -1) << reported;
    EXPECT_EQ(client.LastError(), kFileErrorBadReply);
  }
  EXPECT_TRUE(client.Ready());  // the service answered: no new setup is needed
}

TEST_F(FileSystemClientTest, AStatusWordFailsTheOperationWithThatCode) {
  struct Case {
    int32_t selector;
    int32_t status;
  };
  // Open appears with two different statuses, which shows that the service's code itself reaches
  // LastError and not one fixed error for each operation.
  const Case cases[] = {{kFileOpenSelector, 16}, {kFileOpenSelector, 2},   {kFileCloseSelector, 10},
                        {kFileReadSelector, 1},  {kFileWriteSelector, 18}, {kFileSeekSelector, 10},
                        {kFileStatSelector, 16}};
  service.files["f"] = "abc";
  char data[3];
  OFileInfo info;
  for (const Case& c : cases) {
    service.FailNext(c.selector, c.status);
    int64_t result = 0;
    switch (c.selector) {
      case kFileOpenSelector:
        result = client.Open("f", 2);
        break;
      case kFileCloseSelector:
        // Both opens before this case fail, so handle 0 is not open. The client keeps no list of
        // open handles and sends the request all the same.
        result = client.Close(0);
        break;
      case kFileReadSelector:
        result = client.Read(0, data, 3);
        break;
      case kFileWriteSelector:
        result = client.Write(0, data, 3);
        break;
      case kFileSeekSelector:
        result = client.Seek(0, 0, 0);
        break;
      default:
        result = client.Stat("f", &info);
        break;
    }
    EXPECT_EQ(result, -1) << "selector " << c.selector;
    EXPECT_EQ(client.LastError(), c.status) << "selector " << c.selector;
  }
}

TEST_F(FileSystemClientTest, AFailedCallMakesTheNextOperationSetUpAgain) {
  ASSERT_EQ(OpenNew("a"), 0);
  ORegionHandle buffer = client.BufferHandle();
  // Drops the calls of the first setup, so that the counts at the end belong to the second setup
  // alone.
  kernel.ClearRecord();
  kernel.FailNext(KernelSlot::Call, kKernelPeerGone);
  EXPECT_EQ(client.Write(0, "x", 1), -1);
  EXPECT_EQ(client.LastError(), kFileErrorCallFailed);
  EXPECT_FALSE(client.Ready());
  EXPECT_EQ(client.ServiceOID(), kNoOID);

  // The old handle 0 still works: the new setup renews the client's connection, while the service
  // has kept its file open.
  EXPECT_EQ(client.Write(0, "x", 1), 1);
  // The buffer stays (its size is unchanged); the service is looked up and granted again.
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).empty());
  EXPECT_EQ(client.BufferHandle(), buffer);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 1u);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::AllowToAttachMemoryRegion).size(), 1u);
}

TEST_F(FileSystemClientTest, SetupFailuresLeaveTheClientNotReady) {
  struct Case {
    const char* name;
    KernelSlot failing;  // BeginImage: none, the service is missing instead
    int32_t error;
  };
  const Case cases[] = {
      {"buffer refused", KernelSlot::NewSharedMemoryRegion, kFileErrorBufferRefused},
      {"service missing", KernelSlot::BeginImage, kFileErrorServiceNotFound},
      {"attach refused", KernelSlot::AllowToAttachMemoryRegion, kFileErrorBufferRefused},
  };
  for (const Case& c : cases) {
    kernel.Reset();
    if (c.failing == KernelSlot::BeginImage) {
      kernel.RemoveObject(kFileServiceName);
    } else {
      service.Install();
      kernel.FailNext(c.failing, kKernelNoMemory);
    }
    OFileSystemClient fresh;
    EXPECT_EQ(fresh.Open("a", 0x102), -1) << c.name;
    EXPECT_EQ(fresh.LastError(), c.error) << c.name;
    EXPECT_FALSE(fresh.Ready()) << c.name;
    EXPECT_EQ(fresh.ServiceOID(), kNoOID) << c.name;
    EXPECT_TRUE(Requests(kFileOpenSelector).empty()) << c.name;
    // A refused region must leave neither handle nor size behind. A leftover handle would look
    // like a region to delete, and a leftover size like a buffer that a later Setup of the same
    // size can keep.
    if (c.failing == KernelSlot::NewSharedMemoryRegion) {
      EXPECT_EQ(fresh.BufferHandle(), 0u);
      EXPECT_EQ(fresh.BufferSize(), 0u);
    }
    // Once the kernel and the service are there, the next operation works.
    service.Install();
    // The injected failure hits one call only, so the same client recovers by simply trying again.
    // Which handle it gets is of no interest, hence the check for 0 or more.
    EXPECT_GE(fresh.Open("a", 0x102), 0) << c.name;
  }
}

TEST_F(FileSystemClientTest, SetupWithAnotherSizeReplacesTheBufferAndZeroFillsIt) {
  ASSERT_EQ(client.Setup(16384), 1);
  ORegionHandle first = client.BufferHandle();
  // A second view of the same region, such as a peer has. Through it the test fills the buffer and
  // sees from outside that Setup clears it.
  uint8_t* peer = kernel.MapElsewhere(first);
  std::memset(peer, 0x5a, 16384);
  ASSERT_EQ(client.Setup(16384), 1);  // same size: kept, cleared
  EXPECT_EQ(client.BufferHandle(), first);
  EXPECT_EQ(peer[0], 0);
  EXPECT_EQ(peer[16383], 0);

  ASSERT_EQ(client.Setup(4096), 1);
  // The old region has to be deleted on a change of size, since the client forgets its handle and
  // could not delete it later.
  EXPECT_TRUE(kernel.RegionDeleted(first));
  EXPECT_NE(client.BufferHandle(), first);
  EXPECT_EQ(client.BufferSize(), 4096u);
  // Three setups have succeeded by now with only two lookups, so one of them went on with the
  // service it already had.
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 2u);

  // Size 0 is a success that leaves the client not ready: the result 1 alone does not mean that
  // requests can be sent.
  ASSERT_EQ(client.Setup(0), 1);
  EXPECT_EQ(client.BufferSize(), 0u);
  EXPECT_FALSE(client.Ready());
}

TEST_F(FileSystemClientTest, DestructionDeletesTheBufferRegionOnlyWhenThereIsOne) {
  ORegionHandle buffer;
  {
    OFileSystemClient scoped;
    ASSERT_EQ(scoped.Open("x", 0x101), 0);
    // Copied out because the client is gone by the time the region is checked.
    buffer = scoped.BufferHandle();
  }
  EXPECT_TRUE(kernel.RegionDeleted(buffer));
  // Clears the record so that the last check covers just the unused client, which must make no
  // kernel call when built or destroyed.
  kernel.ClearRecord();
  { OFileSystemClient unused; }
  EXPECT_TRUE(kernel.Calls().empty());
}

TEST_F(FileSystemClientTest, SeekRefusesOffsetsThatTheRequestCannotCarry) {
  service.files["f"] = "abc";
  ASSERT_EQ(client.Open("f", 0), 0);
  // The request holds the offset in one 32-bit word. The low 32 bits of 2^32 are 0, so cutting the
  // offset down would turn this into a seek to the start of the file that seems to succeed.
  EXPECT_EQ(client.Seek(0, int64_t{1} << 32, 0), -1);
  EXPECT_EQ(client.LastError(), kFileErrorBadOffset);
  EXPECT_TRUE(Requests(kFileSeekSelector).empty());
  // The refusal costs nothing: the same handle takes a valid offset right after it.
  EXPECT_EQ(client.Seek(0, 2, 0), 2);
}

}  // namespace
