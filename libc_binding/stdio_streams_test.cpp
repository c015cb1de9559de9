/*
 * Drives stdio streams over an IoBinding and compares what arrives in the test kit's file map and
 * console record. Text written to a stream waits in the FILE's own buffer until a flush, seek or
 * close sends it through the cookie hooks to the binding, so several tests look at the far side
 * both before and after that moment. The lists behind CloseOpenFileStreams and
 * ZemraFlushPendingStreams outlive a single test, so a test has to close the streams it opens.
 */
#include "libc_binding/stdio_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "testkit/file_service.h"
#include "testkit/scripted_kernel.h"

namespace {

using testkit::ScriptedKernel;

class StdioStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel is one shared object, so calls and console text left by an earlier test are
    // cleared first.
    kernel.Reset();
    service.Install();
  }
  ScriptedKernel& kernel = ScriptedKernel::Get();
  testkit::FakeFileService service;
  OFileSystemClient client;
  // Built from client, so it must stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  IoBinding io{client};
};

TEST(StdioModeTest, ModesBecomeOpenFlags) {
  struct Case {
    const char* mode;
    int flags;
  };
  const Case cases[] = {
      {"r", O_RDONLY},
      {"rb", O_RDONLY},
      {"r+", O_RDWR},
      {"w", O_WRONLY | O_CREAT | O_TRUNC},
      {"wb+", O_RDWR | O_CREAT | O_TRUNC},
      {"wx", O_WRONLY | O_CREAT | O_TRUNC | O_EXCL},
      {"a", O_WRONLY | O_CREAT | O_APPEND},
      {"a+", O_RDWR | O_CREAT | O_APPEND},
      {"", -1},
      {"x", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenFlagsForMode(c.mode), c.flags) << (c.mode ? c.mode : "(null)");
  }
}

TEST_F(StdioStreamsTest, FormattedLinesGoToTheServiceAndComeBack) {
  FILE* out = OpenFileStream(io, "notes.txt", "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::fprintf(out, "line %d\nsecond\n", 1), 14);
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(service.files["notes.txt"], "line 1\nsecond\n");
  EXPECT_TRUE(service.OpenFiles().empty());

  FILE* in = OpenFileStream(io, "notes.txt", "r");
  ASSERT_NE(in, nullptr);
  char line[32];
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_STREQ(line, "line 1\n");
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_STREQ(line, "second\n");
  // End of file is set only once a read runs into it, so this third fgets must come before the
  // feof check.
  EXPECT_EQ(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_TRUE(std::feof(in));
  EXPECT_EQ(std::fclose(in), 0);
}

TEST_F(StdioStreamsTest, EachModeOpensAnExistingFileItsOwnWay) {
  struct Case {
    const char* mode;
    const char* written;
    const char* after;  // null: the open fails with EEXIST
  };
  const Case cases[] = {
      {"w", "new", "new"},       {"a", "new", "old text new"}, {"r+", "NEW", "NEW text "},
      {"a+", "!", "old text !"}, {"wx", "new", nullptr},
  };
  for (const Case& c : cases) {
    // Restored on every turn, because the case before may have changed it. With "r+" the three
    // letters of "NEW" replace "old" and the rest stays.
    service.files["f"] = "old text ";
    errno = 0;
    FILE* f = OpenFileStream(io, "f", c.mode);
    if (c.after == nullptr) {
      EXPECT_EQ(f, nullptr) << c.mode;
      EXPECT_EQ(errno, EEXIST) << c.mode;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.mode;
    std::fputs(c.written, f);
    ASSERT_EQ(std::fclose(f), 0) << c.mode;
    EXPECT_EQ(service.files["f"], c.after) << c.mode;
  }
}

TEST_F(StdioStreamsTest, DescriptorStreamOverAFileIsClosedWithTheOthers) {
  int fd = io.Open("raw", O_WRONLY | O_CREAT, 0);
  ASSERT_EQ(fd, 3);
  // Wrap registers a descriptor from kFirstFileDescriptor upwards, which is why the close below
  // reaches this stream; f must not be used after it.
  FILE* f = OpenDescriptorStream(io, fd, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("via fdopen", f);
  CloseOpenFileStreams();
  EXPECT_EQ(service.files["raw"], "via fdopen");
  EXPECT_TRUE(service.OpenFiles().empty());
}

TEST_F(StdioStreamsTest, LargeWritesAndSeeksCrossTheTransferBuffer) {
  FILE* f = OpenFileStream(io, "big", "w+");
  ASSERT_NE(f, nullptr);
  std::string data(40000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a block misplaced by a power of two does not
  // match by chance.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  // C requires a seek or flush between writing and reading on one stream; this one also sends out
  // the buffered tail.
  ASSERT_EQ(std::fseek(f, 30000, SEEK_SET), 0);
  EXPECT_EQ(std::ftell(f), 30000);
  std::string back(10000, '\0');
  ASSERT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
  EXPECT_EQ(back, data.substr(30000));
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(service.files["big"], data);
}

TEST_F(StdioStreamsTest, FailedOpenGivesNullWithErrno) {
  errno = 0;
  EXPECT_EQ(OpenFileStream(io, "missing", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(OpenFileStream(io, "bad name", "w"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(OpenFileStream(io, "f", "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The name with a space is refused before any call to the service, and mode "q" by
  // OpenFlagsForMode before io.Open.
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::Call).size() == 1u);  // only the first reached it
}

TEST_F(StdioStreamsTest, StreamsLeftOpenAreFlushedAndClosedOnRequest) {
  FILE* left = OpenFileStream(io, "left", "w");
  ASSERT_NE(left, nullptr);
  std::fputs("unflushed", left);
  FILE* closed = OpenFileStream(io, "closed", "w");
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(std::fclose(closed), 0);
  // The open has already created the file, but the text is still in the stream's buffer.
  EXPECT_EQ(service.files["left"], "");
  CloseOpenFileStreams();  // closes "left" only; "closed" is already gone
  EXPECT_EQ(service.files["left"], "unflushed");
  EXPECT_TRUE(service.OpenFiles().empty());
}

// The end of an entry flushes what waits in a stream of each kind made here, and a stream
// closed before finds itself no longer listed (under ASan a stale entry is a use after free).
TEST_F(StdioStreamsTest, PendingOutputOfEachKindOfStreamIsFlushed) {
  struct Case {
    const char* kind;
    FILE* stream;
    // A function rather than a string, so that the same case can be read before and after the
    // flush.
    std::function<std::string()> written;
  };
  const int fd = io.Open("by-descriptor", O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, kFirstFileDescriptor);
  const Case cases[] = {
      {"file", OpenFileStream(io, "by-name", "w"), [&] { return service.files["by-name"]; }},
      {"descriptor", OpenDescriptorStream(io, fd, "w"),
       [&] { return service.files["by-descriptor"]; }},
      {"console", OpenDescriptorStream(io, 1, "w"), [&] { return kernel.ConsoleOutput(); }},
  };
  FILE* closed = OpenFileStream(io, "closed", "w");
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(std::fclose(closed), 0);
  for (const Case& c : cases) {
    ASSERT_NE(c.stream, nullptr) << c.kind;
    ASSERT_GE(std::fputs("pending", c.stream), 0) << c.kind;
    // Proves the text is still waiting; otherwise the check after the flush would pass without it.
    EXPECT_EQ(c.written(), "") << c.kind;
  }
  ZemraFlushPendingStreams();
  for (const Case& c : cases) {
    // Must come before the fclose, which would write the text out by itself.
    EXPECT_EQ(c.written(), "pending") << c.kind;
    EXPECT_EQ(std::fclose(c.stream), 0) << c.kind;
  }
}

TEST_F(StdioStreamsTest, ConsoleStreamsWriteAndReadTheConsole) {
  FILE* out = OpenDescriptorStream(io, 1, "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out, "%s=%d\n", "count", 3);
  std::fflush(out);
  EXPECT_EQ(kernel.ConsoleOutput(), "count=3\n");

  // The two backspaces take away "s" and "e", leaving "y" before the "o".
  kernel.TypeAtConsole("yes\b\bo\n");
  FILE* in = OpenDescriptorStream(io, 0, "r");
  ASSERT_NE(in, nullptr);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_STREQ(line, "yo\n");
  EXPECT_EQ(std::fclose(in), 0);
  EXPECT_EQ(std::fclose(out), 0);
  // Closing the stream handed descriptor 1 to io.Close, yet the binding still reports it as a
  // terminal.
  EXPECT_EQ(io.Isatty(1), 1);
}

}  // namespace
