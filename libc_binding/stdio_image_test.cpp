// Loads the stdio test image beside this binary's own C library and checks that the image's
// C stdio and low-level calls reach the test kit's file service and console.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <unistd.h>

#include "libc_binding/file_requests.h"
#include "testkit/file_service.h"
#include "testkit/scripted_kernel.h"

namespace {

using testkit::ScriptedKernel;

class StdioImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    service.Install();
    image = dlopen(ZEMRA_STDIO_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();
  }
  void TearDown() override {
    if (image != nullptr) Unload();
  }
  void Unload() {
    ASSERT_EQ(dlclose(image), 0);
    image = nullptr;
  }
  template <typename Fn>
  Fn* Function(const char* name) {
    return reinterpret_cast<Fn*>(dlsym(image, name));
  }
  // The buffer regions that the image made.
  std::vector<ORegionHandle> Buffers() const {
    std::vector<ORegionHandle> out;
    for (const auto& call : kernel.CallsTo(KernelSlot::NewSharedMemoryRegion)) {
      out.push_back(static_cast<ORegionHandle>(call.args[2]));
    }
    return out;
  }

  ScriptedKernel& kernel = ScriptedKernel::Get();
  testkit::FakeFileService service;
  void* image = nullptr;
};

TEST_F(StdioImageTest, FprintfAndFgetsGoThroughTheFileService) {
  auto* run = Function<int(const char*)>("WriteAndReadBack");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run("logs/blink.txt"), 0);
  EXPECT_EQ(service.files["logs/blink.txt"], "blink 8 times\nthen rest\n");
  EXPECT_EQ(kernel.ConsoleOutput(), "read back: blink 8 times\ndone\n");
  // The data travelled in the transfer buffer: one write, one read that stopped at the end.
  int writes = 0;
  for (const auto& call : kernel.CallsTo(KernelSlot::Call)) {
    if (call.args[1] == kFileWriteSelector) ++writes;
  }
  EXPECT_EQ(writes, 1);
}

TEST_F(StdioImageTest, FreadAndFwriteCopyAFileLargerThanTheBuffer) {
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  service.files["src"] = data;
  auto* copy = Function<int(const char*, const char*)>("CopyFile");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy("src", "dst"), 0);
  EXPECT_EQ(service.files["dst"], data);
}

TEST_F(StdioImageTest, AFailedFopenSetsTheImagesErrno) {
  auto* failed = Function<int(const char*)>("FailedOpenErrno");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed("nothing.txt"), ENOENT);
  EXPECT_EQ(failed("with space"), EINVAL);
  kernel.RemoveObject(kFileServiceName);
  kernel.FailNext(KernelSlot::Call, kKernelPeerGone);
  EXPECT_EQ(failed("nothing.txt"), EIO);  // the Call failed
  EXPECT_EQ(failed("nothing.txt"), EIO);  // then the service is not found
}

TEST_F(StdioImageTest, ConsoleLineIsReadFromStdinAndWrittenBack) {
  auto* echo = Function<int()>("EchoConsoleLine");
  ASSERT_NE(echo, nullptr);
  kernel.TypeAtConsole("hx\bi\n");
  EXPECT_EQ(echo(), 0);
  EXPECT_EQ(kernel.ConsoleOutput(), "hi\n");
}

TEST_F(StdioImageTest, UnloadingClosesOpenFilesAndDeletesTheBuffer) {
  auto* leave = Function<int(const char*, const char*)>("LeaveOpen");
  ASSERT_NE(leave, nullptr);
  EXPECT_EQ(leave("kept", "written at unload"), 0);
  EXPECT_EQ(service.files["kept"], "");
  EXPECT_EQ(kernel.ConsoleOutput(), "");
  auto buffers = Buffers();
  ASSERT_EQ(buffers.size(), 1u);
  Unload();
  EXPECT_EQ(service.files["kept"], "written at unload");
  EXPECT_EQ(kernel.ConsoleOutput(), "no line end");
  EXPECT_TRUE(service.OpenFiles().empty());
  EXPECT_TRUE(kernel.RegionDeleted(buffers[0]));
  ASSERT_FALSE(kernel.Calls().empty());
  EXPECT_EQ(kernel.Calls().back().slot, KernelSlot::EndImage);
}

// The entry points live in the image only: the binary that loads it keeps its own C library.
TEST_F(StdioImageTest, TheLoadingProgramKeepsItsOwnCLibrary) {
  EXPECT_NE(dlsym(image, "open"), reinterpret_cast<void*>(&::open));
  kernel.ClearRecord();  // the image's loading
  int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(kernel.Calls().empty());
}

}  // namespace
