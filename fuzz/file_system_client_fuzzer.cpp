// Fuzzes the file and console I/O binding's handling of the file system service's replies. A
// fresh client talks to the test kit's fake service; the input is a sequence of steps that
// either make the client send a request or script how the service (or the kernel) answers the
// next one: a failing status, a count other than what was moved, a failed Call, or raw reply
// bytes. Whatever comes back, a read or write never reports more than it was asked for.
//
// Input: steps, each  op byte | length byte | that many bytes (the op's arguments).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "libc_binding/file_system_client.h"
#include "runtime/wire.h"
#include "testkit/file_service.h"
#include "testkit/scripted_kernel.h"

namespace {

testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();

// The argument bytes of a step, read as words and a path; zero past their end.
struct Arguments {
  std::span<const uint8_t> bytes;
  uint32_t Word(size_t i) const {
    uint8_t word[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && 4 * i + k < bytes.size(); ++k) word[k] = bytes[4 * i + k];
    return ReadWord(word, 0);
  }
  std::string Path(size_t from) const {
    if (from >= bytes.size()) return {};
    return std::string(bytes.begin() + from, bytes.end());
  }
};

// Raw reply bytes for the next request, answered instead of the fake service.
std::vector<uint8_t> rawReply;
int32_t rawResult = 0;

int32_t AnswerRaw(const testkit::Request&, std::span<uint8_t> reply) {
  if (!rawReply.empty()) {
    std::memcpy(reply.data(), rawReply.data(), std::min(reply.size(), rawReply.size()));
  }
  return rawResult;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel.Reset();
  {
    testkit::FakeFileService service;
    service.Install();
    service.files["f"] = "0123456789";
    service.directories.insert("d");
    OFileSystemClient client;
    static std::vector<uint8_t> buffer(3 * kFileTransferBufferSize);
    bool raw = false;
    size_t at = 0;
    while (at + 2 <= size) {
      const uint8_t op = data[at] % 11;
      const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
      const Arguments a{std::span<const uint8_t>(data + at + 2, length)};
      at += 2 + length;
      const int32_t handle = static_cast<int32_t>(a.Word(0) % 4);
      const uint64_t count = a.Word(1) % buffer.size();
      switch (op) {
        case 0:
          client.Open(a.Path(4).c_str(), a.Word(0));
          break;
        case 1:
          client.Close(handle);
          break;
        case 2: {
          int64_t got = client.Read(handle, buffer.data(), count);
          Check(got == -1 || (got >= 0 && static_cast<uint64_t>(got) <= count));
          break;
        }
        case 3: {
          int64_t put = client.Write(handle, buffer.data(), count);
          Check(put == -1 || (put >= 0 && static_cast<uint64_t>(put) <= count));
          break;
        }
        case 4:
          client.Seek(handle, static_cast<int32_t>(a.Word(1)), static_cast<int32_t>(a.Word(2)));
          break;
        case 5: {
          OFileInfo info;
          client.Stat(a.Path(0).c_str(), &info);
          break;
        }
        case 6:
          service.FailNext(1 + static_cast<int32_t>(a.Word(0) % 6),
                           static_cast<int32_t>(a.Word(1)));
          break;
        case 7:
          service.ReportNextCount(static_cast<int32_t>(a.Word(0)));
          break;
        case 8:
          kernel.FailNext(KernelSlot::Call, static_cast<int32_t>(a.Word(0) | 1));
          break;
        case 9:
          rawResult = static_cast<int32_t>(a.Word(0) % 4 == 0 ? a.Word(0) : 0);
          rawReply.assign(a.bytes.begin() + std::min<size_t>(4, a.bytes.size()), a.bytes.end());
          kernel.OnRequest(service.Oid(), &AnswerRaw);
          raw = true;
          continue;
        default:
          service.writeLimit = a.Word(0) % (kFileTransferBufferSize + 1);
          break;
      }
      if (raw) {
        service.Install();
        raw = false;
      }
    }
  }
  kernel.Reset();
  return 0;
}
