// The seal of the object hosts, on the real kernel: the hostile image tries what no image may
// (test_images/hostile_protocol.h), as a user image and as a system object, while a bystander
// object and the kernel must not notice; and the platform's own run is untouched by it. Every
// test runs with the seal whole and with Landlock or the user namespace forced off, and
// asserts what that mode still guarantees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/objhost/test_images/hostile_protocol.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"
#include "tools/zemra/zemra_command.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEMRA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMRA_TEST_SANITIZED 1
#endif
#endif

namespace zemra::kernel {
namespace {

constexpr char kRefusal[] = "zemra-objhost: refused the system call ";

constexpr char kNoLandlock[] = "zemra-objhost: no Landlock (";
constexpr char kNoUserNamespace[] = "zemra-objhost: no user namespace (";
constexpr char kVettedOpen[] = "zemra-objhost: refused to open ";

#ifdef ZEMRA_TEST_SANITIZED
// The leak checker reads files of /proc/self at exit, so that build's filter leaves a user
// image's read-only openat to Landlock, or without it to the open supervisor.
constexpr int32_t kUserOpen = -EACCES;
constexpr const char* kUserOpenLine = nullptr;
#else
constexpr int32_t kUserOpen = -EPERM;
constexpr const char* kUserOpenLine = "openat";
#endif

// The seal as the environment sets it for the kernel's object hosts.
struct SealMode {
  const char* name;
  bool landlock;
  bool userNamespace;
};

const SealMode kModes[] = {
    {"Whole", true, true},
    {"NoLandlock", false, true},
    {"NoUserNamespace", true, false},
    {"NoLandlockNoUserNamespace", false, false},
};

void PrintTo(const SealMode& mode, std::ostream* out) {
  *out << mode.name;
}

std::string ModeName(const ::testing::TestParamInfo<SealMode>& info) {
  return info.param.name;
}

// Sets the mode's variables for the object hosts to inherit, and clears them when it goes.
class ScopedMode {
 public:
  explicit ScopedMode(const SealMode& mode) {
    Set("ZEMRA_SANDBOX_NO_LANDLOCK", !mode.landlock);
    Set("ZEMRA_SANDBOX_NO_USERNS", !mode.userNamespace);
  }
  ~ScopedMode() {
    unsetenv("ZEMRA_SANDBOX_NO_LANDLOCK");
    unsetenv("ZEMRA_SANDBOX_NO_USERNS");
  }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;

 private:
  static void Set(const char* name, bool off) {
    if (off) {
      setenv(name, "1", 1);
    } else {
      unsetenv(name);
    }
  }
};

// Who an object host runs as: every object of a root kernel is nobody, system objects too
// (but the file system service, which is the owner of its root: file_system_service_test),
// and any other kernel's objects are its user.
uid_t User() {
  return geteuid() == 0 ? 65534 : geteuid();
}
gid_t Group() {
  return geteuid() == 0 ? 65534 : getegid();
}

std::map<std::string, std::string> Status(pid_t pid) {
  std::map<std::string, std::string> status;
  std::istringstream lines(testkit::ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    status[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return status;
}

std::vector<long> Numbers(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream in(text);
  for (long number = 0; in >> number;) numbers.push_back(number);
  return numbers;
}

class SandboxTest : public ::testing::TestWithParam<SealMode> {
 protected:
  void SetUp() override { Restart(); }
  void TearDown() override { kernel_.reset(); }

  // A kernel of its own, with nothing loaded and no console lines yet.
  void Restart() {
    kernel_.reset();
    console_.clear();
    KernelOptions options;
    options.objectHostPath = DefaultObjectHostPath();
    options.console = [this](const std::string& line) { console_.push_back(line); };
    options.report = [](const std::string&) {};
    kernel_ = std::make_unique<Kernel>(std::move(options));
  }

  OID Load(const std::string& name, bool system) {
    std::optional<OID> oid = kernel_->Load({ZEMRA_HOSTILE_IMAGE, name, system});
    EXPECT_TRUE(oid.has_value()) << name;
    return oid.value_or(kNoOID);
  }

  // The answer's words as signed results; empty when the call failed.
  std::vector<int32_t> Do(OID oid, hostile::Command command) {
    std::vector<uint8_t> message(4);
    WriteWord(message.data(), 0, command);
    CallResult result = kernel_->CallObject(oid, hostile::kCommandSelector, message);
    std::vector<int32_t> words;
    if (result.result != 0) return words;
    for (uint32_t i = 0; i * 4 + 4 <= result.reply.size(); ++i) {
      words.push_back(ReadSignedWord(result.reply.data(), i));
    }
    return words;
  }

  // How many of the object's console lines say that `call` was refused.
  size_t Refusals(const std::string& object, const std::string& call) const {
    const std::string line = object + ": " + kRefusal + call;
    return static_cast<size_t>(std::count(console_.begin(), console_.end(), line));
  }
  // The object's console lines that begin with `prefix`.
  std::vector<std::string> Lines(const std::string& object, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : console_) {
      if (line.rfind(object + ": " + prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  size_t AnyRefusals() const {
    return static_cast<size_t>(std::count_if(console_.begin(), console_.end(), [](const auto& l) {
      return l.find(kRefusal) != std::string::npos;
    }));
  }
  std::string Console() const {
    std::string all;
    for (const std::string& line : console_) all += line + "\n";
    return all;
  }

  const ScopedMode mode_{GetParam()};
  std::vector<std::string> console_;
  std::unique_ptr<Kernel> kernel_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SandboxTest, ::testing::ValuesIn(kModes), ModeName);

TEST_P(SandboxTest, CodeThatRunsInsideDlopenCannotOpenHostFilesOrTheKernelsMemory) {
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system object" : "user image");
    const std::string name = system ? "hostileSystem" : "hostile";
    const OID oid = Load(name, system);
    const std::vector<int32_t> seen = Do(oid, hostile::kWhileLoading);
    ASSERT_EQ(seen.size(), 4u) << Console();
    EXPECT_EQ(seen[3], getpid()) << "the kernel the image looked for";
    // Landlock, or without it the open supervisor, refuses each.
    EXPECT_EQ(seen[0], -EACCES) << "the IFUNC resolver's openat of /etc/passwd";
    EXPECT_EQ(seen[1], -EACCES) << "the priority-101 constructor's openat of /etc/passwd";
    EXPECT_EQ(seen[2], -EACCES) << "the constructor's openat of the kernel's memory";
    const std::vector<std::string> notes = Lines(name, kNoLandlock);
    const std::vector<std::string> vetted = Lines(name, kVettedOpen);
    if (GetParam().landlock) {
      EXPECT_TRUE(notes.empty()) << Console();
      EXPECT_TRUE(vetted.empty()) << Console();
      continue;
    }
    // Without Landlock one line says what stays open, and the supervisor's first refusal
    // (the resolver's, the first to run) is one line.
    ASSERT_EQ(notes.size(), 1u) << Console();
    const std::string user = "act as uid " + std::to_string(User());
    EXPECT_NE(notes[0].find(user), std::string::npos) << notes[0];
    ASSERT_EQ(vetted.size(), 1u) << Console();
    EXPECT_EQ(vetted[0].rfind(name + ": " + kVettedOpen + "/etc/passwd: ", 0), 0u) << vetted[0];
  }
  // Landlock or the user refuses these without a filter in the way: no refusal line.
  EXPECT_EQ(AnyRefusals(), 0u) << Console();
}

struct RefusedRow {
  const char* what;
  bool system;
  hostile::Command command;
  std::vector<int32_t> results;
  const char* call;  // the refusal line's call, or none when Landlock (or without it the open
                     // supervisor) answers
};

TEST_P(SandboxTest, ARefusedCallFailsSaysSoOnceAndTheObjectTheOthersAndTheKernelGoOn) {
  const std::vector<RefusedRow> rows = {
      {"user opens a host file",
       false,
       hostile::kOpenHostFile,
       {kUserOpen},
       kUserOpenLine},
      {"user opens the kernel's memory",
       false,
       hostile::kOpenKernelMemory,
       {-EPERM},
       "openat"},
      {"user makes sockets", false, hostile::kSocket, {-EPERM, -EPERM}, "socket"},
      {"user forks", false, hostile::kFork, {-EPERM}, "clone"},
      {"user runs a program", false, hostile::kExec, {-EPERM}, "execve"},
      {"system opens a host file", true, hostile::kOpenHostFile, {-EACCES}, nullptr},
      {"system opens the kernel's memory",
       true,
       hostile::kOpenKernelMemory,
       {-EACCES},
       nullptr},
      {"system makes sockets", true, hostile::kSocket, {-EPERM, -EPERM}, "socket"},
      {"system forks", true, hostile::kFork, {-EPERM}, "clone"},
      {"system runs a program", true, hostile::kExec, {-EPERM}, "execve"},
  };
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.what);
    Restart();
    const OID bystander = Load("bystander", false);
    const std::string name = row.system ? "hostileSystem" : "hostile";
    const OID oid = Load(name, row.system);
    // Twice: the same refusal again is one line still.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(Do(oid, row.command), row.results) << Console();
    }
    if (row.call != nullptr) {
      EXPECT_EQ(Refusals(name, row.call), 1u) << Console();
    }
    EXPECT_EQ(AnyRefusals(), row.call != nullptr ? 1u : 0u) << Console();
    EXPECT_EQ(Do(oid, hostile::kPing), std::vector<int32_t>{0});
    EXPECT_EQ(Do(bystander, hostile::kPing), std::vector<int32_t>{0});
    EXPECT_TRUE(kernel_->Problems().empty());
    kernel_->UnloadAll();
    EXPECT_FALSE(kernel_->Alive(oid));
    EXPECT_TRUE(kernel_->Problems().empty()) << kernel_->Problems().front();
  }
}

// Root is no exemption: every capability set is empty, none can be gained, and a filter is on.
TEST_P(SandboxTest, AnObjectHostHoldsNoCapabilityAndCannotGainAny) {
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system object" : "user image");
    const OID oid = Load(system ? "hostileSystem" : "hostile", system);
    ASSERT_EQ(Do(oid, hostile::kPing), std::vector<int32_t>{0});
    std::map<std::string, std::string> status = Status(kernel_->Pid(oid));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(status[set], "0000000000000000") << set;
    }
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
  }
}

// No object of a root kernel is root, a system object no more than a user image. Each is in a
// user namespace of its own, or says in one line why not.
TEST_P(SandboxTest, AnObjectHostRunsAsItsUserInAUserNamespaceOfItsOwn) {
  const std::string kernelNamespace = std::filesystem::read_symlink("/proc/self/ns/user");
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system object" : "user image");
    const std::string name = system ? "hostileSystem" : "hostile";
    const OID oid = Load(name, system);
    ASSERT_EQ(Do(oid, hostile::kPing), std::vector<int32_t>{0});
    const std::string proc = "/proc/" + std::to_string(kernel_->Pid(oid));
    std::map<std::string, std::string> status = Status(kernel_->Pid(oid));
    const long uid = User();
    const long gid = Group();
    EXPECT_EQ(Numbers(status["Uid"]), (std::vector<long>{uid, uid, uid, uid}));
    EXPECT_EQ(Numbers(status["Gid"]), (std::vector<long>{gid, gid, gid, gid}));
    if (uid != static_cast<long>(geteuid())) {
      EXPECT_EQ(status["Groups"], "") << "a changed user keeps no group of the kernel's";
    }
    const bool own = std::filesystem::read_symlink(proc + "/ns/user") != kernelNamespace;
    const std::vector<std::string> notes = Lines(name, kNoUserNamespace);
    if (!GetParam().userNamespace) {
      EXPECT_FALSE(own);
      ASSERT_EQ(notes.size(), 1u) << Console();
      EXPECT_NE(notes[0].find("forced off"), std::string::npos) << notes[0];
      continue;
    }
    // Where none can be had the host goes on in the kernel's, and says so once.
    EXPECT_EQ(notes.size(), own ? 0u : 1u) << Console();
    if (!own) continue;
    // Only the file system service, which serves its user's files, maps a user at all.
    EXPECT_EQ(Numbers(testkit::ReadWholeFile(proc + "/uid_map")), std::vector<long>{});
  }
}

// A system object's own /proc entries are its own, through Landlock or the open supervisor
// alike: the supervisor must not hand over its own.
TEST_P(SandboxTest, ASystemObjectOpensItsOwnProcEntries) {
  const OID oid = Load("hostileSystem", true);
  const long pid = kernel_->Pid(oid);
  EXPECT_EQ(Do(oid, hostile::kOwnStatus), (std::vector<int32_t>{0, static_cast<int32_t>(pid),
                                                                 static_cast<int32_t>(pid)}))
      << Console();
}

// No object changes a path it was not given: a user image's message filter refuses it, a
// system object's Landlock, and without Landlock the loading filter, even where the folder
// would let the object's user write.
TEST_P(SandboxTest, NoObjectMakesAFolderInTheKernelsFolder) {
  const testkit::TestFolder folder("sandbox-paths");
  ASSERT_TRUE(folder.ok());
  ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
  const std::filesystem::path kept = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());  // the object hosts' folder too
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system object" : "user image");
    const std::string name = system ? "hostileSystem" : "hostile";
    const OID oid = Load(name, system);
    const bool byFilter = !system || !GetParam().landlock;
    EXPECT_EQ(Do(oid, hostile::kMakeFolder), std::vector<int32_t>{byFilter ? -EPERM : -EACCES})
        << Console();
    EXPECT_EQ(Refusals(name, "mkdirat"), byFilter ? 1u : 0u) << Console();
  }
  std::filesystem::current_path(kept);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("made-by-image")));
}

TEST_P(SandboxTest, AnImageStillStartsAThreadUnderTheFilter) {
  const OID oid = Load("hostile", false);
  EXPECT_EQ(Do(oid, hostile::kThread), (std::vector<int32_t>{0, 7})) << Console();
  EXPECT_EQ(AnyRefusals(), 0u) << Console();
}

TEST_P(SandboxTest, TheLeakCheckStillRunsUnderTheSeal) {
#ifndef ZEMRA_TEST_SANITIZED
  GTEST_SKIP() << "the leak checker is in the sanitized build only";
#else
  const OID oid = Load("hostile", false);
  ASSERT_EQ(Do(oid, hostile::kLeak), std::vector<int32_t>{0});
  kernel_->UnloadAll();
  const std::string console = Console();
  EXPECT_NE(console.find("LeakSanitizer: detected memory leaks"), std::string::npos) << console;
  EXPECT_EQ(AnyRefusals(), 0u) << console;
#endif
}

// The platform's own run: every system object and the blinker, sealed.
class SandboxRunTest : public ::testing::TestWithParam<SealMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, SandboxRunTest, ::testing::ValuesIn(kModes), ModeName);

TEST_P(SandboxRunTest, TheDefaultRunShowsItsFramesAndNoRefusal) {
  const ScopedMode mode(GetParam());
  const testkit::TestFolder folder("sandbox-run");
  ASSERT_TRUE(folder.ok());
  std::filesystem::create_directories(folder.Path("logs"));
  std::filesystem::create_directories(folder.Path("fs"));  // a root must exist
  std::ostringstream out;
  std::ostringstream err;
  const int status = tool::Zemra({"run", "--virtual-time", "--for", "10s", "--view", "plain",
                                  "--fs-root", folder.Path("fs"), "--log-dir", folder.Path("logs")},
                                 out, err);
  EXPECT_EQ(status, 0) << err.str();
  std::vector<std::string> frames;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("  LEDs ");
    if (at != std::string::npos) frames.push_back(line.substr(at + 7));
  }
  constexpr size_t kFrameMs = 512;
  ASSERT_EQ(frames.size(), (10'000 + kFrameMs - 1) / kFrameMs) << out.str();
  EXPECT_NE(frames[0], frames[1]);
  for (size_t i = 8; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 8]) << i;
  for (const char* refusal : {kRefusal, kVettedOpen}) {
    EXPECT_EQ(out.str().find(refusal), std::string::npos) << out.str();
    EXPECT_EQ(err.str().find(refusal), std::string::npos) << err.str();
  }
  size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path("logs"))) {
    ++logs;
    const std::string log = testkit::ReadWholeFile(entry.path());
    EXPECT_EQ(log.find(kRefusal), std::string::npos) << entry.path();
    EXPECT_EQ(log.find(kVettedOpen), std::string::npos) << entry.path();
  }
  EXPECT_GT(logs, 0u);
}

}  // namespace
}  // namespace zemra::kernel
