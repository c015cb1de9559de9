// The file system service end to end: the real FileSystemManager image and the file client
// test image, each in its own object host on the kernel, with the service's root a fresh
// folder. The client reaches the service only through the C library binding, except where it
// sends raw requests to test the service's own checks. What reached the service is read back
// from the kernel's trace of every message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "host/base/unique_fd.h"
#include "host/kernel/kernel.h"
#include "host/sysobj/file_system/file_client_commands.h"
#include "libc_binding/file_requests.h"
#include "libc_binding/file_system_client.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"

#include <nlohmann/json.hpp>

namespace zemra::fsclient {
namespace {

namespace fs = std::filesystem;
using kernel::CallResult;
using kernel::Kernel;

struct Answered {
  int32_t kernelResult;
  FileClientAnswer answer;
  std::string data;
};

class FileSystemServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    root_ = dir_ / "root";
    fs::create_directories(root_);
    std::ofstream(dir_ / "secret.txt") << "outside the root";
    PrepareRoot();
    // Handed to the service's object host as zemra hands it.
    rootFd_ = UniqueFd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(rootFd_.get(), 0);

    kernel::KernelOptions options;
    options.objectHostPath = kernel::DefaultObjectHostPath();
    options.virtualTime = virtualTime_;
    options.traceFile = (dir_ / "trace.json").string();
    options.console = [this](const std::string& line) { console_.push_back(line); };
    options.report = [this](const std::string& line) { problems_.push_back(line); };
    kernel_ = std::make_unique<Kernel>(options);
    std::optional<OID> service = kernel_->Load({ZEMRA_FILE_SYSTEM_IMAGE, "", true, rootFd_.get()});
    std::optional<OID> client = kernel_->Load({ZEMRA_FILE_CLIENT_IMAGE, "", false});
    std::optional<OID> second = kernel_->Load({ZEMRA_FILE_CLIENT_IMAGE, "secondClient", false});
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(second.has_value());
    second_ = *second;
    ASSERT_EQ(kernel_->Find(kFileServiceName), service);
    service_ = *service;
    client_ = *client;
    ASSERT_TRUE(kernel_->InitializeAll());
  }

  void TearDown() override {
    kernel_.reset();
  }

  virtual void PrepareRoot() {}

  // Every way out of the root, by "..", by links, by absolute paths: refused or kept inside.
  void ExpectPathsThatLeaveTheRootReachNothingOutside() {
    fs::create_directories(root_ / "sub");
    fs::create_symlink(dir_ / "secret.txt", root_ / "link-out");
    fs::create_symlink("..", root_ / "link-up");
    fs::create_symlink(dir_, root_ / "link-dir");
    std::ofstream(root_ / "inside.txt") << "inside";
    struct Case {
      std::string path;
      int error;
    };
    const std::string outsideSecret = (dir_ / "secret.txt").string();
    for (const Case& c : {Case{"../secret.txt", EACCES}, Case{"sub/../../secret.txt", EACCES},
                          Case{"link-out", EACCES}, Case{"link-up/secret.txt", EACCES},
                          Case{"link-dir/secret.txt", EACCES}, Case{"/etc/passwd", ENOENT},
                          Case{outsideSecret, ENOENT}}) {
      Answered got = Do(kReadWhole, c.path, 256);
      ASSERT_EQ(got.kernelResult, 0) << c.path;
      EXPECT_EQ(got.answer.first, -1) << c.path << " read " << got.data;
      EXPECT_EQ(got.answer.second, c.error) << c.path;
      EXPECT_EQ(got.data, "") << c.path;
    }
    // Nor can a file be made outside, through ".." or a link to a folder out of the root.
    for (const std::string path : {"../made.txt", "link-dir/made.txt", "link-up/made.txt"}) {
      Answered got = Do(kOpenOnly, path, O_WRONLY | O_CREAT);
      EXPECT_EQ(got.answer.first, -1) << path;
      EXPECT_EQ(got.answer.second, EACCES) << path;
    }
    EXPECT_FALSE(fs::exists(dir_ / "made.txt"));
    // An absolute path is taken inside the root, and ".." that stays inside is fine.
    for (const std::string path : {"/inside.txt", "sub/../inside.txt"}) {
      Answered got = Do(kReadWhole, path, 256);
      EXPECT_EQ(got.answer.first, 0) << path << " errno " << got.answer.second;
      EXPECT_EQ(got.data, "inside") << path;
    }
  }

  Answered Do(uint32_t op, const std::string& path, uint32_t a0 = 0, uint32_t a1 = 0,
              uint32_t a2 = 0, uint32_t count = 0) {
    return DoAt(client_, op, path, a0, a1, a2, count);
  }
  Answered DoAt(OID client, uint32_t op, const std::string& path, uint32_t a0 = 0, uint32_t a1 = 0,
                uint32_t a2 = 0, uint32_t count = 0) {
    CallResult result = kernel_->CallObject(client, kFileClientSelector,
                                            FileClientMessage(op, path, a0, a1, a2, count), 4096);
    Answered out{result.result, {INT32_MIN, INT32_MIN}, {}};
    if (result.reply.size() >= sizeof(FileClientAnswer)) {
      out.answer = LoadLayout<FileClientAnswer>(result.reply.data());
      out.data.assign(result.reply.begin() + sizeof(FileClientAnswer), result.reply.end());
    }
    return out;
  }

  // The service's descriptors of files under the root (not the root itself).
  int ServiceFilesOpen() const {
    const std::string prefix = fs::canonical(root_).string() + "/";
    int count = 0;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(kernel_->Pid(service_)) + "/fd")) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  // Ends the run (the trace is complete only then) and counts the client's requests to the
  // service by selector.
  std::map<int, int> EndAndCountRequests() {
    EXPECT_TRUE(kernel_->Alive(service_));
    kernel_.reset();
    const nlohmann::json trace = nlohmann::json::parse(
        testkit::ReadWholeFile((dir_ / "trace.json").string()), nullptr, false);
    std::map<int, int> requests;
    EXPECT_TRUE(trace.is_object());
    if (!trace.is_object()) return requests;
    for (const nlohmann::json& event : trace.at("traceEvents")) {
      if (event.at("ph") != "X") continue;
      const nlohmann::json& args = event.at("args");
      if (args.at("sender") == client_ && args.at("receiver") == service_) {
        ++requests[args.at("selector").get<int>()];
      }
    }
    return requests;
  }

  testkit::TestFolder folder_{"file-system-service"};
  fs::path dir_;
  fs::path root_;
  UniqueFd rootFd_;
  std::vector<std::string> console_;
  bool virtualTime_ = false;
  std::vector<std::string> problems_;
  std::unique_ptr<Kernel> kernel_;
  OID service_ = kNoOID;
  OID client_ = kNoOID;
  OID second_ = kNoOID;
};

// The service holds no more of the host than its root: as the owner of the root folder, which
// a root kernel's service becomes, it makes its files that owner's, is never root itself
// while the folder is not root's, and reaches nothing outside the root, with Landlock or,
// without it, through the open supervisor.
class FileSystemServiceOfAnotherOwnerTest : public FileSystemServiceTest,
                                            public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr uid_t kOwner = 4321;
  void PrepareRoot() override {
    if (!GetParam()) setenv("ZEMRA_SANDBOX_NO_LANDLOCK", "1", 1);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(root_.c_str(), kOwner, kOwner), 0);
    }
  }
  void TearDown() override {
    FileSystemServiceTest::TearDown();
    unsetenv("ZEMRA_SANDBOX_NO_LANDLOCK");
  }
};

INSTANTIATE_TEST_SUITE_P(Seal, FileSystemServiceOfAnotherOwnerTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Landlock" : "NoLandlock"; });

TEST_P(FileSystemServiceOfAnotherOwnerTest, ServiceRunsAsTheOwnerOfItsRootAndMakesItsFiles) {
  const uid_t owner = geteuid() == 0 ? kOwner : geteuid();
  const gid_t group = geteuid() == 0 ? kOwner : getegid();
  std::ifstream status("/proc/" + std::to_string(kernel_->Pid(service_)) + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  const std::string uid = std::to_string(owner);
  const std::string gid = std::to_string(group);
  EXPECT_EQ(fields["Uid"], "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(fields["Gid"], "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);

  Answered got = Do(kRawTransfer, "owned.bin", 4096, 4096, kFileWriteSelector, 4096);
  ASSERT_EQ(got.kernelResult, 0);
  ASSERT_EQ(got.answer.first, 0);
  struct stat made {};
  ASSERT_EQ(stat((root_ / "owned.bin").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, owner);
  EXPECT_EQ(made.st_gid, group);
  ExpectPathsThatLeaveTheRootReachNothingOutside();
  EXPECT_TRUE(problems_.empty()) << problems_.front();
}

TEST_F(FileSystemServiceTest, FprintfWritesAFileUnderTheRootThatFgetsReadsBack) {
  fs::create_directories(root_ / "logs");
  for (const std::string path : {"run.txt", "logs/run.txt", "/logs/second.txt"}) {
    Answered got = Do(kWriteReadBack, path, 42);
    ASSERT_EQ(got.kernelResult, 0) << path;
    EXPECT_EQ(got.answer.first, 0) << path << " errno " << got.answer.second;
    std::string expected = path + "\ncount 42\n";
    EXPECT_EQ(got.data, expected);
    EXPECT_EQ(testkit::ReadWholeFile((root_ / fs::path(path).relative_path()).string()), expected);
  }
  EXPECT_TRUE(problems_.empty());
}

TEST_F(FileSystemServiceTest, StatTellsTheSizeAndKindOfWhatLiesUnderTheRoot) {
  fs::create_directories(root_ / "logs");
  std::ofstream(root_ / "logs" / "600.bin") << std::string(600, 'x');
  struct Case {
    std::string path;
    int error;
    uint32_t size;
    uint32_t isDirectory;
  };
  for (const Case& c : {Case{"logs/600.bin", 0, 600, 0}, Case{"/logs", 0, 0, 1},
                        Case{"logs/missing", ENOENT, 0, 0}, Case{"../secret.txt", EACCES, 0, 0}}) {
    Answered got = Do(kStat, c.path);
    ASSERT_EQ(got.kernelResult, 0) << c.path;
    EXPECT_EQ(got.answer.second, c.error) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(got.answer.first, -1) << c.path;
      continue;
    }
    ASSERT_EQ(got.data.size(), sizeof(FileClientStat)) << c.path;
    auto record = LoadLayout<FileClientStat>(got.data.data());
    EXPECT_EQ(record.isDirectory, c.isDirectory) << c.path;
    EXPECT_EQ(record.blockSize, 8192u) << c.path;
    if (c.isDirectory == 0) {
      EXPECT_EQ(record.size, c.size) << c.path;
      EXPECT_EQ(record.blocks, (c.size + 511) / 512) << c.path;
    }
  }
}

TEST_F(FileSystemServiceTest, FilesOfAnImageThatEndsCloseAndAnotherImageKeepsItsOwn) {
  struct Held {
    OID client;
    std::string path;
    int32_t descriptor;
  };
  // Each image numbers its own files from the first file descriptor.
  for (const Held& h :
       {Held{client_, "a1.txt", 3}, Held{client_, "a2.txt", 4}, Held{second_, "b1.txt", 3}}) {
    Answered got = DoAt(h.client, kHold, h.path, O_WRONLY | O_CREAT);
    EXPECT_EQ(got.answer.first, h.descriptor) << h.path << " errno " << got.answer.second;
  }
  EXPECT_EQ(ServiceFilesOpen(), 3);

  EXPECT_NE(Do(kExit, "").kernelResult, 0);  // ended without an answer
  kernel_->RunUntilEnded(client_);
  kernel_->RunUntilIdle();
  EXPECT_EQ(ServiceFilesOpen(), 1);
  Answered written = DoAt(second_, kWriteHeld, "still mine", 3);
  EXPECT_EQ(written.answer.first, 10) << "errno " << written.answer.second;
  EXPECT_EQ(testkit::ReadWholeFile((root_ / "b1.txt").string()), "still mine");
  EXPECT_TRUE(kernel_->Alive(service_));
}

// A client's transfer buffer is a region of its own: naming another's (handles are small
// numbers, easy to guess) is refused with one line, and the owner's files are unharmed.
TEST_F(FileSystemServiceTest, AnotherClientsTransferBufferIsRefused) {
  ASSERT_EQ(DoAt(client_, kHold, "mine.txt", O_WRONLY | O_CREAT).answer.first, 3);
  int refused = 0;
  for (uint32_t handle = 1; handle <= 64; ++handle) {
    Answered got = DoAt(second_, kOpenNaming, "stolen.txt", handle, 4096);
    ASSERT_EQ(got.kernelResult, 0);
    EXPECT_EQ(got.answer.first, 10) << "region " << handle << " was taken as the buffer";
    refused += got.answer.first == 10 ? 1 : 0;
  }
  EXPECT_EQ(refused, 64);
  EXPECT_FALSE(fs::exists(root_ / "stolen.txt"));
  const auto told = std::count_if(console_.begin(), console_.end(), [](const std::string& line) {
    return line.rfind(
               "FileSystemManager: refused a transfer buffer that \"secondClient\" does "
               "not own (region ",
               0) == 0;
  });
  EXPECT_EQ(told, 1);
  Answered written = DoAt(client_, kWriteHeld, "still mine", 3);
  EXPECT_EQ(written.answer.first, 10) << "errno " << written.answer.second;
  EXPECT_EQ(testkit::ReadWholeFile((root_ / "mine.txt").string()), "still mine");
}

class FileSystemServiceInVirtualTimeTest : public FileSystemServiceTest {
 protected:
  void SetUp() override {
    virtualTime_ = true;
    FileSystemServiceTest::SetUp();
  }
};

// A stream an image leaves open is flushed and closed through the service as the image
// unloads: under virtual time too, where one object runs at a time, the run ends.
TEST_F(FileSystemServiceInVirtualTimeTest, AStreamLeftOpenIsClosedAsTheImageUnloads) {
  ASSERT_EQ(Do(kLeaveStreamOpen, "left.txt", 3).answer.first, 0);
  kernel_->UnloadAll();
  EXPECT_EQ(problems_, std::vector<std::string>{});
  EXPECT_EQ(testkit::ReadWholeFile((root_ / "left.txt").string()), "line\nline\nline\n");
}

// What an entry wrote into a stream that it leaves open is in the file once the entry ends,
// before the next message runs (which might crash): the next one finds every line there.
TEST_F(FileSystemServiceTest, AStreamLeftOpenIsWrittenOutWhenItsEntryEnds) {
  ASSERT_EQ(Do(kLeaveStreamOpen, "left.txt", 3).answer.first, 0);
  const Answered next = Do(kStat, "left.txt");
  ASSERT_EQ(next.answer.first, 0) << "errno " << next.answer.second;
  ASSERT_EQ(next.data.size(), sizeof(FileClientStat));
  FileClientStat stat{};
  std::memcpy(&stat, next.data.data(), sizeof stat);
  EXPECT_EQ(stat.size, 15u);
  EXPECT_EQ(testkit::ReadWholeFile((root_ / "left.txt").string()), "line\nline\nline\n");
}

TEST_F(FileSystemServiceTest, PathsThatLeaveTheRootReachNothingOutside) {
  ExpectPathsThatLeaveTheRootReachNothingOutside();
}

TEST_F(FileSystemServiceTest, PathOf127CharactersIsServedOneOf128IsRefusedBeforeTheService) {
  const std::string served(127, 'p');
  const std::string refused(128, 'q');
  Answered got = Do(kOpenOnly, served, O_WRONLY | O_CREAT);
  EXPECT_EQ(got.answer.first, 0) << "errno " << got.answer.second;
  EXPECT_TRUE(fs::exists(root_ / served));

  got = Do(kOpenOnly, refused, O_WRONLY | O_CREAT);
  EXPECT_EQ(got.answer.first, -1);
  EXPECT_EQ(got.answer.second, EINVAL);
  EXPECT_FALSE(fs::exists(root_ / refused));
  EXPECT_EQ((EndAndCountRequests()[kFileOpenSelector]), 1);
}

TEST_F(FileSystemServiceTest, TransferLongerThanTheRegisteredBufferIsRefusedByTheService) {
  struct Case {
    uint32_t regionSize;
    uint32_t claimedSize;
    int32_t selector;
    uint32_t count;
    int32_t status;
    int32_t moved;
  };
  const Case cases[] = {
      {16384, 16384, kFileWriteSelector, 16384, 0, 16384},
      {16384, 16384, kFileWriteSelector, 16385, 10, 0},
      {16384, 16384, kFileReadSelector, 16385, 10, 0},
      {16384, 4096, kFileWriteSelector, 4097, 10, 0},  // more than the client claims
      {4096, 16384, kFileWriteSelector, 8192, 10, 0},  // a claim beyond the real region
      {4096, 1u << 30, kFileReadSelector, 1u << 29, 10, 0},
      {4096, 16384, kFileWriteSelector, 4096, 0, 4096},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string path = "raw-" + std::to_string(index++) + ".bin";
    Answered got = Do(kRawTransfer, path, c.claimedSize, c.regionSize,
                      static_cast<uint32_t>(c.selector), c.count);
    ASSERT_EQ(got.kernelResult, 0) << path;
    ASSERT_EQ(got.answer.first, 0) << path;
    ASSERT_EQ(got.data.size(), sizeof(FileTransferReply)) << path;
    auto moved = LoadLayout<FileTransferReply>(got.data.data());
    EXPECT_EQ(moved.status, c.status) << path;
    EXPECT_EQ(moved.count, c.moved) << path;
    uint32_t written = c.selector == kFileWriteSelector ? static_cast<uint32_t>(c.moved) : 0;
    std::string onHost = testkit::ReadWholeFile((root_ / path).string());
    EXPECT_EQ(onHost.size(), written) << path;
    EXPECT_EQ(onHost.find_first_not_of('\x5a'), std::string::npos) << path;
  }
  EXPECT_TRUE(kernel_->Alive(service_));
  EXPECT_TRUE(problems_.empty());
}

TEST_F(FileSystemServiceTest, FileOfMoreThanTwiceTheBufferMakesTheRoundTripInChunks) {
  const uint32_t kBuffer = kFileTransferBufferSize;
  struct Case {
    std::string path;
    uint32_t size;
  };
  const Case cases[] = {{"large.bin", 2 * kBuffer + 7000}, {"exact.bin", 3 * kBuffer}};
  int writes = 0;
  int reads = 0;
  for (const Case& c : cases) {
    Answered got = Do(kLargeRoundTrip, c.path, c.size);
    ASSERT_EQ(got.kernelResult, 0) << c.path;
    EXPECT_EQ(got.answer.first, static_cast<int32_t>(c.size)) << c.path;
    EXPECT_EQ(got.answer.second, static_cast<int32_t>(c.size)) << c.path;
    ASSERT_EQ(got.data.size(), 4u);
    EXPECT_EQ(ReadWord(got.data.data(), 0), c.size) << c.path << ": first differing byte";

    std::string onHost = testkit::ReadWholeFile((root_ / c.path).string());
    ASSERT_EQ(onHost.size(), c.size) << c.path;
    uint32_t differ = 0;
    while (differ < c.size && static_cast<uint8_t>(onHost[differ]) == LargeFileByte(differ)) {
      ++differ;
    }
    EXPECT_EQ(differ, c.size) << c.path << ": first differing byte on the host";
    writes += static_cast<int>((c.size + kBuffer - 1) / kBuffer);
    // The read asks for 100 bytes more: a short chunk ends it, or an empty one after whole ones.
    reads += static_cast<int>(c.size / kBuffer + 1);
  }
  std::map<int, int> requests = EndAndCountRequests();
  EXPECT_EQ(requests[kFileWriteSelector], writes);
  EXPECT_EQ(requests[kFileReadSelector], reads);
}

}  // namespace
}  // namespace zemra::fsclient
