/*
 * Checks IoBinding from the C library's side: descriptors and paths go in, counts, -1 and errno
 * values come out. Calls on descriptors 0 to 2 have to end at the kernel's console, calls on 3 and
 * above at the fake file service behind an OFileSystemClient. The tests tell the two apart by the
 * kernel's call record, the console output and the files the service holds. A descriptor is the
 * service's handle plus 3, so the first file opened in a test usually gets 3. Success leaves errno
 * alone, so tests clear it first where a leftover value could mislead.
 */
#include "libc_binding/io_binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libc_binding/file_requests.h"
#include "runtime/wire.h"
#include "testkit/file_service.h"
#include "testkit/scripted_kernel.h"

namespace {

using testkit::RecordedCall;
using testkit::ScriptedKernel;

class IoBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    service.Install();
  }

  std::vector<RecordedCall> Requests(int32_t selector) const {
    return kernel.CallsToSelector(selector);
  }

  ScriptedKernel& kernel = ScriptedKernel::Get();
  testkit::FakeFileService service;
  OFileSystemClient client;
  // Holds a reference to client and so has to come after it: members are built in this order and
  // destroyed in reverse.
  IoBinding io{client};
};

TEST_F(IoBindingTest, ConsoleDescriptorsAreTerminalsThatNeverCloseOrMove) {
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(io.Isatty(fd), 1) << fd;
    EXPECT_EQ(io.Close(fd), 0) << fd;
    // The answer is 0 and not the 5 asked for: the console has no position.
    EXPECT_EQ(io.Lseek(fd, 5, 0), 0) << fd;
  }
  // Isatty goes by the number alone. Neither 3 nor 40 is open here, and both get a plain 0 without
  // a question to the service.
  EXPECT_EQ(io.Isatty(3), 0);
  EXPECT_EQ(io.Isatty(40), 0);
  EXPECT_TRUE(kernel.Calls().empty());
}

TEST_F(IoBindingTest, NegativeDescriptorsAreBadEverywhere) {
  char byte = 'x';
  struct stat record {};
  // The calls return different integer types, and int64_t holds them all for one loop. Isatty is
  // checked apart because it answers a bad descriptor with 0 and not with -1.
  const std::vector<int64_t> results = {
      io.Write(-1, &byte, 1), io.Read(-1, &byte, 1), io.Close(-1),
      io.Lseek(-1, 0, 0),     io.Fstat(-1, &record),
  };
  for (int64_t result : results) EXPECT_EQ(result, -1);
  errno = 0;
  EXPECT_EQ(io.Isatty(-1), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(kernel.Calls().empty());  // nothing reached the console or the service
}

TEST_F(IoBindingTest, ConsoleWritesReachTheKernelConsoleFromEveryConsoleDescriptor) {
  EXPECT_EQ(io.Write(1, "out ", 4), 4);
  EXPECT_EQ(io.Write(2, "err ", 4), 4);
  EXPECT_EQ(io.Write(0, "in", 2), 2);
  EXPECT_EQ(kernel.ConsoleOutput(), "out err in");
  auto traps = kernel.CallsTo(KernelSlot::Trap);
  ASSERT_EQ(traps.size(), 3u);
  EXPECT_EQ(traps[0].trapClass, 16);
  EXPECT_EQ(traps[0].trapNumber, 4);
  // The 0 is there although the write went to descriptor 1: ConsoleWrite gets only the buffer and
  // the count, so output through 0, 1 and 2 is the same to the kernel.
  EXPECT_EQ(traps[0].args, (std::vector<int64_t>{0, 4}));  // descriptor 0, byte count
}

// What the kernel's console write answers, and what write gives the C library for it.
TEST_F(IoBindingTest, ConsoleWriteResultsBecomeCountsOrEio) {
  struct Case {
    int32_t kernelResult;
    ssize_t expected;
    int expectedErrno;  // 0: errno untouched
  } cases[] = {
      {4, 4, 0},
      {2, 2, 0},  // part of the bytes
      {0, 0, 0},
      {kKernelPeerGone, -1, EIO},
      {kKernelNotLinked, -1, EIO},
      {INT32_MIN, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernelResult);
    // Sets the trap's result whatever its sign, so it serves the rows that succeed as well as
    // those that fail.
    kernel.FailNextTrap(kTrapClassConsole, kTrapConsoleWrite, c.kernelResult);
    errno = 0;
    EXPECT_EQ(io.Write(1, "lost", 4), c.expected);
    EXPECT_EQ(errno, c.expectedErrno);
  }
}

TEST_F(IoBindingTest, TypedLineComesBackOneByteAtATimeWithBackspaceApplied) {
  // The backspace takes away the b, which leaves a, c and the newline: three bytes for three
  // reads.
  kernel.TypeAtConsole("ab\bc\n");
  std::string got;
  char c = 0;
  for (int i = 0; i < 3; ++i) {
    // The count 16 is larger than the single char behind it. This works because the console branch
    // does not pass the count on and stores at most one byte.
    ASSERT_EQ(io.Read(0, &c, 16), 1);
    got += c;
  }
  EXPECT_EQ(got, "ac\n");
  EXPECT_EQ(io.Read(0, &c, 1), 0);  // no new line typed yet
  // A read of 0 bytes is not final: the next typed line is read as usual.
  kernel.TypeAtConsole("z\n");
  ASSERT_EQ(io.Read(0, &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

TEST_F(IoBindingTest, ConsoleReadIntoNoRoomReadsNothing) {
  kernel.TypeAtConsole("q\n");
  char c = 'G';
  // Count 0 is answered before the buffer is looked at, so it succeeds; a null buffer is an error
  // only when a byte is wanted.
  EXPECT_EQ(io.Read(0, &c, 0), 0);
  EXPECT_EQ(c, 'G');
  EXPECT_EQ(io.Read(0, nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  // Neither call may even ask the kernel for input. A byte fetched with no place to put it would
  // be lost, and the q must still be there for the next read.
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::Trap).empty());
  ASSERT_EQ(io.Read(0, &c, 1), 1);
  EXPECT_EQ(c, 'q');
}

TEST_F(IoBindingTest, OpenSendsTranslatedFlagsAndGivesHandlePlusThree) {
  int fd = io.Open("out.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_EQ(fd, 3);
  auto open = Requests(kFileOpenSelector);
  ASSERT_EQ(open.size(), 1u);
  // Word 32 is the first after the 128-byte path and carries the translated flags. The mode 0644
  // is not sent at all.
  EXPECT_EQ(ReadWord(open[0].message.data(), 32), 0x301u);
  EXPECT_STREQ(io.FileName(0), "out.txt");

  EXPECT_EQ(io.Write(fd, "hello", 5), 5);
  EXPECT_EQ(service.files["out.txt"], "hello");
  EXPECT_EQ(io.Close(fd), 0);
  // An empty name marks the entry as closed, and Fstat relies on it.
  EXPECT_STREQ(io.FileName(0), "");
  EXPECT_TRUE(service.OpenFiles().empty());
}

TEST_F(IoBindingTest, FilesReadSeekAndStatThroughTheirDescriptors) {
  service.files["data"] = "0123456789";
  int fd = io.Open("data", O_RDWR, 0);
  ASSERT_EQ(fd, 3);
  EXPECT_EQ(io.Lseek(fd, 4, SEEK_SET), 4);
  char out[8] = {};
  EXPECT_EQ(io.Read(fd, out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "456");
  // Two bytes before the end of 10 is position 8, so the next read finds 2 bytes although it asks
  // for 8, and the one after it finds 0.
  EXPECT_EQ(io.Lseek(fd, -2, SEEK_END), 8);
  EXPECT_EQ(io.Read(fd, out, 8), 2);
  EXPECT_EQ(io.Read(fd, out, 8), 0);
  struct stat record {};
  ASSERT_EQ(io.Fstat(fd, &record), 0);
  EXPECT_EQ(record.st_size, 10);
  auto stat = Requests(kFileStatSelector);
  ASSERT_EQ(stat.size(), 1u);
  // Fstat asks by path and not by handle: it sends the name that Open stored for the descriptor.
  EXPECT_STREQ(reinterpret_cast<const char*>(stat[0].message.data()), "data");
}

TEST_F(IoBindingTest, OpenOfAPathWithASpaceSendsNothing) {
  errno = 0;
  EXPECT_EQ(io.Open("my file", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // The characters are checked before the client's setup, so there is not even a region or a
  // lookup on record.
  EXPECT_TRUE(kernel.Calls().empty());
}

TEST_F(IoBindingTest, PathLengthLimitIs127Characters) {
  std::string longest(127, 'n');
  service.files[longest] = "";
  EXPECT_EQ(io.Open(longest.c_str(), O_RDONLY, 0), 3);
  // The stored name must be complete, since Fstat would otherwise ask the service about a
  // different path.
  EXPECT_STREQ(io.FileName(0), longest.c_str());
  std::string tooLong(128, 'n');
  errno = 0;
  EXPECT_EQ(io.Open(tooLong.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // The one request is that of the first open; the path of 128 characters never became a request.
  EXPECT_EQ(Requests(kFileOpenSelector).size(), 1u);
}

TEST_F(IoBindingTest, ServiceStatusesBecomeErrnoValues) {
  struct Case {
    int32_t status;
    int expected;
  };
  // 29, 30 and the negative ones are no status of the table: EIO, whatever codes of its own the
  // client keeps.
  const Case cases[] = {{16, ENOENT},    {2, EIO},        {1, EACCES},     {6, EEXIST},
                        {14, EMFILE},    {17, ENOMEDIUM}, {21, ENOTSUP},   {26, EROFS},
                        {28, ETIMEDOUT}, {99, EIO},       {29, EIO},       {30, EIO},
                        {-1, EIO},       {-2, EIO},       {INT32_MIN, EIO}};
  for (const Case& c : cases) {
    // The fake holds no file f and would answer ENOENT on its own, as for the missing file below.
    // Any other errno can therefore only come from the injected status.
    service.FailNext(kFileOpenSelector, c.status);
    errno = 0;
    EXPECT_EQ(io.Open("f", O_RDONLY, 0), -1) << c.status;
    EXPECT_EQ(errno, c.expected) << c.status;
  }
  errno = 0;
  EXPECT_EQ(io.Open("missing", O_RDONLY, 0), -1);  // the fake's own answer
  EXPECT_EQ(errno, ENOENT);
}

// A close that the service did not confirm leaves the descriptor open, name and all, so that
// the file is not left open in the service behind a descriptor that is gone.
TEST_F(IoBindingTest, FailedCloseKeepsTheDescriptorUntilAnotherCloseSucceeds) {
  enum class Failure { None, CallFails, ServiceStatus };
  struct Case {
    const char* name;
    Failure failure;
    int expected;
    int expectedErrno;
    bool openAfterFirstClose;
  } cases[] = {
      {"service closes", Failure::None, 0, 0, false},
      {"call fails", Failure::CallFails, -1, EIO, true},
      {"service answers a status", Failure::ServiceStatus, -1, EACCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.files["kept"] = "abc";
    int fd = io.Open("kept", O_RDONLY, 0);
    ASSERT_GE(fd, 3);
    const int32_t handle = fd - 3;
    // The two failures differ in where they happen: here the kernel fails the Call and the client
    // loses its setup, while below the service answers and the client stays ready. The descriptor
    // must survive both.
    if (c.failure == Failure::CallFails) kernel.FailNext(KernelSlot::Call, kKernelPeerGone);
    if (c.failure == Failure::ServiceStatus) service.FailNext(kFileCloseSelector, 1);
    errno = 0;
    EXPECT_EQ(io.Close(fd), c.expected);
    EXPECT_EQ(errno, c.expectedErrno);
    EXPECT_STREQ(io.FileName(handle), c.openAfterFirstClose ? "kept" : "");
    EXPECT_EQ(service.OpenFiles().size(), c.openAfterFirstClose ? 1u : 0u);
    struct stat record {};
    // Fstat needs the name entry, so it tells whether the descriptor still counts as open. After
    // the failed Call it is also the operation that sets the client up again.
    EXPECT_EQ(io.Fstat(fd, &record), c.openAfterFirstClose ? 0 : -1);
    if (c.openAfterFirstClose) {
      EXPECT_EQ(io.Close(fd), 0);
      EXPECT_STREQ(io.FileName(handle), "");
      EXPECT_TRUE(service.OpenFiles().empty());
    }
  }
}

TEST_F(IoBindingTest, FstatOfADescriptorWithoutNameEntryIsBad) {
  // The name table has 32 entries for handles 0 to 31. Handle 32 is the first without one, and its
  // descriptor is 32 + 3 = 35.
  service.firstHandle = 32;
  service.files["far"] = "x";
  int fd = io.Open("far", O_RDONLY, 0);
  ASSERT_EQ(fd, 35);
  EXPECT_EQ(io.FileName(32), nullptr);
  struct stat record {};
  errno = 0;
  EXPECT_EQ(io.Fstat(fd, &record), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(io.Fstat(4, &record), -1);  // handle 1: never opened
  EXPECT_EQ(errno, EBADF);
  // Both refusals come from the name table alone, without asking the service.
  EXPECT_TRUE(Requests(kFileStatSelector).empty());
  EXPECT_EQ(io.Read(fd, &record, 1), 1);  // the file itself still works
  EXPECT_EQ(io.Close(fd), 0);
}

TEST_F(IoBindingTest, StatRecordsForFilesDirectoriesAndTheConsole) {
  service.files["six"] = std::string(600, 's');
  service.directories.insert("dir");
  service.files["empty"] = "";
  struct Case {
    const char* path;
    mode_t mode;
    off_t size;
    blkcnt_t blocks;
  };
  // Blocks are units of 512 bytes, rounded up: (600 + 511) / 512 = 2, and for an empty file 511 /
  // 512 = 0.
  const Case cases[] = {
      {"six", S_IFREG | 0777, 600, 2},
      {"dir", S_IFDIR | 0777, 0, 0},
      {"empty", S_IFREG | 0777, 0, 0},
  };
  for (const Case& c : cases) {
    struct stat record;
    // The fill shows which members Stat sets: st_dev has to become 0, while st_ino has to keep the
    // pattern.
    std::memset(&record, 0xee, sizeof record);
    ASSERT_EQ(io.Stat(c.path, &record), 0) << c.path;
    EXPECT_EQ(record.st_dev, 0u) << c.path;
    EXPECT_EQ(record.st_mode, c.mode) << c.path;
    EXPECT_EQ(record.st_size, c.size) << c.path;
    EXPECT_EQ(record.st_blocks, c.blocks) << c.path;
    EXPECT_EQ(record.st_blksize, 8192) << c.path;
    // A second record with the same fill supplies the expected value of an untouched member,
    // whatever its type and width.
    struct stat untouched;
    std::memset(&untouched, 0xee, sizeof untouched);
    EXPECT_EQ(record.st_ino, untouched.st_ino) << c.path;  // other members left as they are
  }
  // A null record is allowed: Stat still asks the service and reports only whether that worked.
  EXPECT_EQ(io.Stat("six", nullptr), 0);
  errno = 0;
  EXPECT_EQ(io.Stat("none", nullptr), -1);
  EXPECT_EQ(errno, ENOENT);

  struct stat console {};
  // A value that is not 0, to show that the console branch sets st_dev itself.
  console.st_dev = 99;
  ASSERT_EQ(io.Fstat(1, &console), 0);
  EXPECT_EQ(console.st_mode, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(console.st_blksize, 1024);
  EXPECT_EQ(console.st_dev, 0u);
}

TEST_F(IoBindingTest, MissingServiceFailsFilesWithEioWhileTheConsoleWorks) {
  kernel.RemoveObject(kFileServiceName);
  // Descriptor 3 was never opened, but Write, Lseek and Close do not consult the name table first.
  // They go on to the client, whose setup fails because the service cannot be found.
  const std::vector<int64_t> results = {io.Open("a", O_RDONLY, 0), io.Write(3, "x", 1),
                                        io.Lseek(3, 0, 0), io.Close(3), io.Stat("a", nullptr)};
  for (int64_t result : results) {
    EXPECT_EQ(result, -1);
  }
  errno = 0;
  EXPECT_EQ(io.Read(3, nullptr, 1), -1);
  EXPECT_EQ(errno, EIO);
  // Console output goes straight to the kernel and needs no client.
  EXPECT_EQ(io.Write(1, "still here", 10), 10);
  EXPECT_EQ(kernel.ConsoleOutput(), "still here");
}

TEST_F(IoBindingTest, FailedCallThenMissingServiceGivesEio) {
  service.files["a"] = "abc";
  int fd = io.Open("a", O_RDONLY, 0);
  ASSERT_EQ(fd, 3);
  kernel.FailNext(KernelSlot::Call, kKernelPeerGone);
  char out[3];
  errno = 0;
  EXPECT_EQ(io.Read(fd, out, 3), -1);
  EXPECT_EQ(errno, EIO);
  // The failed Call has left the client not ready, so the next read has to look the service up
  // again and now finds none.
  kernel.RemoveObject(kFileServiceName);
  errno = 0;
  EXPECT_EQ(io.Read(fd, out, 3), -1);
  EXPECT_EQ(errno, EIO);
  // errno is EIO for both reads and cannot tell them apart, so the client's own code after the
  // second one is checked too.
  EXPECT_EQ(client.LastError(), 7);
}

}  // namespace
