// FakeFileService: plays "FileSystemManager" for tests of images that use files, through the
// scripted kernel. Files and directories live in memory by path. Like the real service it maps
// the transfer buffer that each open request names (only when its owner allowed read-write
// attach) and refuses every count that does not fit that buffer. A few knobs let a test make
// it answer as a faulty or full service would.
//
// Install() after ScriptedKernel::Reset(); the service must outlive the requests it answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "testkit/scripted_kernel.h"

namespace testkit {

inline constexpr OID kFileServiceOID = 0x2000;

// Status words the fake answers with (the client turns them into errno values).
inline constexpr int32_t kFileStatusDenied = 1;
inline constexpr int32_t kFileStatusExists = 6;
inline constexpr int32_t kFileStatusInvalid = 10;
inline constexpr int32_t kFileStatusIsDirectory = 12;
inline constexpr int32_t kFileStatusNotFound = 16;

class FakeFileService {
 public:
  explicit FakeFileService(OID oid = kFileServiceOID) : oid_(oid) {}
  ~FakeFileService();
  FakeFileService(const FakeFileService&) = delete;
  FakeFileService& operator=(const FakeFileService&) = delete;

  // Makes the service known by name and answers its requests.
  void Install();
  OID Oid() const { return oid_; }

  std::map<std::string, std::string> files;
  std::set<std::string> directories;

  // The first handle that open gives out.
  int32_t firstHandle = 0;
  // Each write stores at most this many bytes, as on a full disk.
  std::optional<uint32_t> writeLimit;
  // No file grows past this size: a write beyond it is short, as on a full disk, so that a
  // seek far past the end and a write never make the fake hold gigabytes.
  static constexpr uint32_t kMaxFileSize = 1u << 20;
  // The next request with this selector answers the status and does nothing else.
  void FailNext(int32_t selector, int32_t status) { failNext_[selector] = status; }
  // The next read or write reports this count, whatever it moved.
  void ReportNextCount(int32_t count) { reportNextCount_ = count; }

  // Open handles and what each names.
  struct OpenFile {
    std::string path;
    uint32_t flags;
    uint32_t position;
    uint8_t* buffer;
    uint32_t bufferSize;
  };
  const std::map<int32_t, OpenFile>& OpenFiles() const { return open_; }

 private:
  int32_t Answer(const Request& request, std::span<uint8_t> reply);
  int32_t HandleOpen(std::span<const uint8_t> bytes, std::span<uint8_t> reply);
  int32_t HandleClose(std::span<const uint8_t> bytes, std::span<uint8_t> reply);
  int32_t HandleTransfer(bool isRead, std::span<const uint8_t> bytes, std::span<uint8_t> reply);
  int32_t HandleStat(std::span<const uint8_t> bytes, std::span<uint8_t> reply);
  int32_t HandleSeek(std::span<const uint8_t> bytes, std::span<uint8_t> reply);
  uint8_t* MapBuffer(ORegionHandle handle, uint32_t size);

  OID oid_;
  std::map<int32_t, OpenFile> open_;
  std::map<int32_t, int32_t> failNext_;
  std::optional<int32_t> reportNextCount_;
  struct Mapping {
    uint8_t* base;
    uint32_t size;
  };
  std::map<ORegionHandle, Mapping> mappings_;
};

}  // namespace testkit
