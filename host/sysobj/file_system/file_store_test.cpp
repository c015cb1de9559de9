/*
 * Exercises FileStore against a real folder on the host, comparing what the store answers with
 * what lies on disk. Each test gets a fresh store whose root sits one level below the temporary
 * folder, with a file placed just outside it. The tests prepare files, links and FIFOs directly
 * through host calls, then act as clients by passing small client numbers. They cover confinement
 * to the root, status mapping, handle ownership and limits, and values too large for the reply.
 */
#include "host/sysobj/file_system/file_store.h"
#include "testkit/test_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zemra::sysobj {
namespace {

// The span borrows the string's storage. A temporary, as in Bytes("abc"), lives until the end of
// the full expression, long enough for the Write call it is passed to.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    outside_ = folder_.path();
    // The root is a subfolder so that "../secret.txt" names a file that really exists; a refusal
    // then comes from confinement and not from a missing file.
    root_ = outside_ + "/root";
    Result<std::unique_ptr<FileStore>> opened = FileStore::Open(root_);  // creates the root
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened).value();
    std::ofstream(outside_ + "/secret.txt") << "outside";
  }
  // Closes the store's descriptors while folder_ still exists.
  void TearDown() override { store_.reset(); }

  // Returns what lies between the handle's position and the end, up to 256 bytes, and moves the
  // position past it.
  std::string ReadAll(uint32_t client, int32_t handle) {
    uint8_t buffer[256];
    FsCountResult r = store_->Read(client, handle, buffer);
    EXPECT_EQ(r.status, kFsOk);
    return std::string(reinterpret_cast<char*>(buffer), r.count);
  }

  testkit::TestFolder folder_{"file-store"};
  std::string outside_;
  std::string root_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(FileStoreTest, WritesSeeksAndReadsBackInsideTheRoot) {
  auto opened = store_->OpenFile(7, "notes.txt", 2 | kFsCreate | kFsTruncate);
  ASSERT_EQ(opened.status, kFsOk);
  EXPECT_EQ(store_->Write(7, opened.handle, Bytes("hello world")).count, 11u);
  // Offset 6 skips "hello " in the 11 bytes written, which leaves "world" for the read.
  auto sought = store_->Seek(7, opened.handle, 6, SEEK_SET);
  EXPECT_EQ(sought.position, 6);
  EXPECT_EQ(ReadAll(7, opened.handle), "world");
  EXPECT_EQ(store_->Close(7, opened.handle), kFsOk);

  std::ifstream onHost(root_ + "/notes.txt");
  std::string text;
  std::getline(onHost, text);
  EXPECT_EQ(text, "hello world");

  FsStatInfo info{};
  ASSERT_EQ(store_->Stat("notes.txt", &info), kFsOk);
  EXPECT_EQ(info.size, 11u);
  EXPECT_FALSE(info.isDirectory);
  // "/" is stripped to ".", so this describes the root folder itself.
  ASSERT_EQ(store_->Stat("/", &info), kFsOk);
  EXPECT_TRUE(info.isDirectory);
}

TEST_F(FileStoreTest, ARootThatCannotBeHadIsAnErrorNamingIt) {
  // A regular file stands where a parent folder is needed, so mkdir fails with ENOTDIR, which
  // unlike EEXIST is not passed over.
  const std::string underFile = outside_ + "/secret.txt/root";
  Result<std::unique_ptr<FileStore>> opened = FileStore::Open(underFile);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "cannot create " + underFile + ": Not a directory");
}

TEST_F(FileStoreTest, PathsThatLeaveTheRootAreRefused) {
  ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), (root_ + "/link").c_str()), 0);
  // The other link has an absolute target; this one climbs by a relative "..", so both ways out
  // through a link are tried.
  ASSERT_EQ(symlink("..", (root_ + "/up").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    FsStatus status;
  };
  for (const Case& c :
       {Case{"../secret.txt", kFsAccessDenied}, Case{"sub/../../secret.txt", kFsAccessDenied},
        Case{"link", kFsAccessDenied}, Case{"up/secret.txt", kFsAccessDenied},
        // Absolute paths are taken inside the root, where there is no such file.
        Case{outside_ + "/secret.txt", kFsNotFound}}) {
    auto opened = store_->OpenFile(1, c.path, 0);
    EXPECT_EQ(opened.status, c.status) << c.path;
    EXPECT_EQ(opened.handle, -1) << c.path;
    FsStatInfo info{};
    // Stat must agree with OpenFile on each path, as both resolve it through OpenBeneath.
    EXPECT_EQ(store_->Stat(c.path, &info), c.status) << c.path;
  }
  // Going down and up again inside the root is fine.
  std::ofstream(root_ + "/inside.txt") << "in";
  EXPECT_EQ(store_->OpenFile(1, "sub/../inside.txt", 0).status, kFsOk);
  EXPECT_EQ(store_->OpenFile(1, "/inside.txt", 0).status, kFsOk);
}

TEST_F(FileStoreTest, HostErrorsBecomeServiceStatuses) {
  ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
  std::ofstream(root_ + "/there.txt") << "x";
  struct Case {
    const char* path;
    uint32_t flags;
    FsStatus status;
  };
  // "dir" is tried twice because the refusals differ in origin: read-only passes the host open and
  // is caught by the file type check, while write-only fails in the host open with EISDIR. Access
  // 3 and the empty path are refused before any host call.
  for (Case c :
       {Case{"missing.txt", 0, kFsNotFound}, Case{"dir", 0, kFsIsDirectory},
        Case{"dir", 1, kFsIsDirectory}, Case{"there.txt", 1 | kFsCreate | kFsExclusive, kFsExists},
        Case{"there.txt/x", 0, kFsNotDirectory}, Case{"there.txt", 3, kFsInvalid},
        Case{"", 0, kFsInvalid}}) {
    EXPECT_EQ(store_->OpenFile(1, c.path, c.flags).status, c.status) << c.path;
  }
  // 127 is kFsMaxPathLength, the longest path accepted; one more character is refused.
  EXPECT_EQ(store_->OpenFile(1, std::string(127, 'a'), 1 | kFsCreate).status, kFsOk);
  EXPECT_EQ(store_->OpenFile(1, std::string(128, 'a'), 1 | kFsCreate).status, kFsInvalid);
}

TEST_F(FileStoreTest, HandlesBelongToTheClientThatOpenedThem) {
  std::ofstream(root_ + "/shared.txt") << "data";
  auto mine = store_->OpenFile(1, "shared.txt", 0);
  ASSERT_EQ(mine.status, kFsOk);
  uint8_t buffer[8];
  EXPECT_EQ(store_->Read(2, mine.handle, buffer).status, kFsInvalid);
  EXPECT_EQ(store_->Close(2, mine.handle), kFsInvalid);
  EXPECT_EQ(store_->Seek(2, mine.handle, 0, SEEK_SET).status, kFsInvalid);
  // Reading the four bytes also proves that client 2's failed attempts neither closed nor moved
  // the file, and leaves the position at 4 for the check further down.
  EXPECT_EQ(ReadAll(1, mine.handle), "data");

  // Numbers are counted per client: the other client's first file is 0 as well, and it is not
  // the same file.
  auto theirs = store_->OpenFile(2, "shared.txt", 0);
  EXPECT_EQ(theirs.handle, mine.handle);
  EXPECT_EQ(store_->Seek(2, theirs.handle, 2, SEEK_SET).position, 2);
  // Each open has a position of its own, so client 2's seek to 2 leaves client 1 at 4.
  EXPECT_EQ(store_->Seek(1, mine.handle, 0, SEEK_CUR).position, 4);
  store_->CloseAllOf(1);
  EXPECT_EQ(store_->OpenCount(), 1);
  EXPECT_EQ(store_->Read(1, mine.handle, buffer).status, kFsInvalid);
  EXPECT_EQ(ReadAll(2, theirs.handle), "ta");
}

TEST_F(FileStoreTest, OneClientCannotExhaustTheHandles) {
  std::ofstream(root_ + "/f.txt") << "x";
  // Fills handles 0 to 63, so the next open is the 65th.
  for (int i = 0; i < kFsMaxOpenPerClient; ++i) {
    ASSERT_EQ(store_->OpenFile(1, "f.txt", 0).status, kFsOk);
  }
  EXPECT_EQ(store_->OpenFile(1, "f.txt", 0).status, kFsTooManyOpen);
  // The other client's numbers start low, within what a client's name table keeps.
  EXPECT_EQ(store_->OpenFile(2, "f.txt", 0).handle, 0);
  // Client 0 sorts before client 1 in the map, client 2 after it; neither may be charged for
  // client 1's run of 64.
  EXPECT_EQ(store_->OpenFile(0, "f.txt", 0).handle, 0);
  // A closed number is given out again.
  ASSERT_EQ(store_->Close(1, 5), kFsOk);
  EXPECT_EQ(store_->OpenFile(1, "f.txt", 0).handle, 5);
}

TEST_F(FileStoreTest, OnlyRegularFilesOpenAndAFifoDoesNotStopTheService) {
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("pipe", (root_ + "/to-pipe").c_str()), 0);
  for (const char* path : {"pipe", "to-pipe"}) {
    // Access 1 fails in the host open with ENXIO, as the FIFO has no reader. Access 0 and 2 open
    // at once on Linux and are refused by the file type check.
    for (uint32_t access : {0u, 1u, 2u}) {
      auto opened = store_->OpenFile(1, path, access);
      EXPECT_EQ(opened.status, kFsNotSupported) << path << " access " << access;
      EXPECT_EQ(opened.handle, -1);
    }
  }
  EXPECT_EQ(store_->OpenCount(), 0);
  // A regular file opened the same way reads and writes without the non-blocking mode.
  auto file = store_->OpenFile(1, "plain.txt", 2 | kFsCreate);
  ASSERT_EQ(file.status, kFsOk);
  EXPECT_EQ(store_->Write(1, file.handle, Bytes("abc")).count, 3u);
}

TEST_F(FileStoreTest, PositionsAndSizesBeyondTheReplyWordAreRefusedNotCut) {
  auto opened = store_->OpenFile(1, "sparse.bin", 2 | kFsCreate);
  ASSERT_EQ(opened.status, kFsOk);
  struct Case {
    int64_t offset;
    int32_t whence;
    FsStatus status;
    int64_t position;  // where the file stands afterwards
  };
  // The cases build on each other's position: 2147483647 is accepted; one more is refused and
  // undone; one less gives 2147483646; going back 2147483647 from there would be -1, which lseek
  // refuses without moving.
  for (const Case& c : {Case{kFsMaxPosition, SEEK_SET, kFsOk, kFsMaxPosition},
                        Case{1, SEEK_CUR, kFsInvalid, kFsMaxPosition},
                        Case{-1, SEEK_CUR, kFsOk, kFsMaxPosition - 1},
                        Case{-kFsMaxPosition, SEEK_CUR, kFsInvalid, kFsMaxPosition - 1}}) {
    auto sought = store_->Seek(1, opened.handle, c.offset, c.whence);
    EXPECT_EQ(sought.status, c.status) << c.offset;
    // A seek by 0 from the current position reports it without changing it.
    EXPECT_EQ(store_->Seek(1, opened.handle, 0, SEEK_CUR).position, c.position) << c.offset;
  }

  struct SizeCase {
    off_t size;
    FsStatus status;
  };
  // 4294967295 just fits 32 bits and 4294967296 does not. 5 << 30 is 5368709120, which cut to 32
  // bits would pass for a plausible 1073741824.
  for (const SizeCase& c :
       {SizeCase{off_t{UINT32_MAX}, kFsOk}, SizeCase{off_t{UINT32_MAX} + 1, kFsInvalid},
        SizeCase{off_t{5} << 30, kFsInvalid}}) {
    // Sets the length without writing gigabytes of data.
    ASSERT_EQ(truncate((root_ + "/sparse.bin").c_str(), c.size), 0);
    FsStatInfo info{};
    EXPECT_EQ(store_->Stat("sparse.bin", &info), c.status) << c.size;
    if (c.status == kFsOk) {
      EXPECT_EQ(info.size, c.size);
    }
  }
}

}  // namespace
}  // namespace zemra::sysobj
