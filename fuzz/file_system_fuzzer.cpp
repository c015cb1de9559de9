// Fuzzes the file system service's requests under the test kit. Its root is a folder inside a
// fresh temporary folder made once per process; the root is emptied after every input so that
// runs stay small, and the temporary folder must hold nothing but the root afterwards (a
// request that reached outside the root is a fault). The client's transfer buffer is one peer
// region (handle printed at start).
//
// Input: a sequence of requests, each
//     selector byte (1 to 7 after a modulo) | sender byte | length byte | that many bytes
// delivered to the service's entry of that selector, from the kernel, one of two clients or the
// service itself as the sender byte picks.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/sysobj/common/test_words.h"
#include "host/sysobj/file_system/file_system_manager.h"
#include "host/sysobj/file_system/held_root_services.h"
#include "testkit/scripted_kernel.h"

namespace {

using zemra::sysobj::testing::Words;

constexpr OID kSenders[] = {0x50, 0x51, kKernelOID, testkit::kOwnOID};

testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
std::string folder;
std::string root;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

void RemoveBelow(const std::string& dir, bool self) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    nftw((dir + "/" + e->d_name).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  closedir(d);
  if (self) ::rmdir(dir.c_str());
}

// Nothing beside the root: what the service wrote stayed inside it.
bool OnlyRootInFolder() {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  bool only = true;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "root") only = false;
  }
  closedir(d);
  return only;
}

void RemoveFolder() {
  RemoveBelow(folder, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zemra-fs-fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = pattern;
  root = folder + "/root";
  // Handed over as the platform hands it; emptied after each input, never replaced.
  if (mkdir(root.c_str(), 0755) != 0) std::abort();
  const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) std::abort();
  zemra::sysobj::testing::HandRootOver(rootFd);
  std::atexit(RemoveFolder);
  auto buffer = kernel.CreatePeerRegion(16384, 2);
  std::printf("transfer buffer region: handle 0x%x\n", static_cast<unsigned>(buffer.handle));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel.Reset();
  const uint32_t record[1] = {4096};
  if (!kernel.RunStartup(record)) std::abort();
  kernel.DeliverTo(0, Words({0, 0, 0}), kKernelOID);
  size_t at = 0;
  while (at + 3 <= size) {
    const int32_t selector = 1 + data[at] % 7;
    const OID sender = kSenders[data[at + 1] % std::size(kSenders)];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    kernel.DeliverTo(selector, std::span<const uint8_t>(data + at + 3, length), sender);
    at += 3 + length;
  }
  kernel.DeliverTo(3, Words({0, 0, 0}), kKernelOID);  // destroy
  kernel.Reset();
  if (!OnlyRootInFolder()) std::abort();
  RemoveBelow(root, false);
  return 0;
}
