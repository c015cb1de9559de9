// The file client test image: an ordinary image (it links the C library binding) that does
// what a command of file_client_commands.h asks with the file system service and replies with
// what it saw, so that a test on the kernel can check the binding and the service together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/sysobj/file_system/file_client_commands.h"
#include "libc_binding/file_requests.h"
#include "libc_binding/open_flags.h"
#include "runtime/entry_rows.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace zemra::fsclient {
namespace {

class FileClient : public OObject {};

FileClient fileClient;

void Answer(int32_t first, int32_t second, const void* data = nullptr, size_t size = 0) {
  std::vector<uint8_t> bytes(sizeof(FileClientAnswer) + size);
  StoreLayout(bytes.data(), FileClientAnswer{first, second});
  if (size != 0) std::memcpy(bytes.data() + sizeof(FileClientAnswer), data, size);
  Reply(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void WriteReadBack(const FileClientCommand& command) {
  FILE* out = std::fopen(command.path, "w");
  if (out == nullptr) return Answer(1, errno);
  if (std::fprintf(out, "%s\n", command.path) < 0 ||
      std::fprintf(out, "count %u\n", command.a0) < 0) {
    return Answer(2, errno);
  }
  if (std::fclose(out) != 0) return Answer(3, errno);

  FILE* in = std::fopen(command.path, "r");
  if (in == nullptr) return Answer(4, errno);
  char lines[2 * kFileClientPathBytes] = {};
  if (std::fgets(lines, kFileClientPathBytes, in) == nullptr) return Answer(5, errno);
  size_t first = std::strlen(lines);
  if (std::fgets(lines + first, kFileClientPathBytes, in) == nullptr) return Answer(6, errno);
  char after[8];
  if (std::fgets(after, sizeof after, in) != nullptr) return Answer(7, 0);
  if (std::fclose(in) != 0) return Answer(8, errno);
  Answer(0, 0, lines, std::strlen(lines));
}

void OpenOnly(const FileClientCommand& command) {
  errno = 0;
  int fd = open(command.path, static_cast<int>(command.a0), 0644);
  if (fd < 0) return Answer(-1, errno);
  close(fd);
  Answer(0, 0);
}

void ReadWhole(const FileClientCommand& command) {
  errno = 0;
  int fd = open(command.path, O_RDONLY);
  if (fd < 0) return Answer(-1, errno);
  std::vector<uint8_t> bytes(command.a0);
  ssize_t n = read(fd, bytes.data(), bytes.size());
  int error = errno;
  close(fd);
  if (n < 0) return Answer(-1, error);
  Answer(0, 0, bytes.data(), static_cast<size_t>(n));
}

void LargeRoundTrip(const FileClientCommand& command) {
  int fd = open(command.path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Answer(-1, errno);
  std::vector<uint8_t> bytes(command.a0);
  for (uint32_t i = 0; i < command.a0; ++i) bytes[i] = LargeFileByte(i);
  auto written = static_cast<int32_t>(write(fd, bytes.data(), bytes.size()));
  std::vector<uint8_t> back(command.a0 + 100, 0);
  int32_t got = -1;
  if (lseek(fd, 0, SEEK_SET) == 0) got = static_cast<int32_t>(read(fd, back.data(), back.size()));
  close(fd);
  uint32_t mismatch = 0;
  while (mismatch < command.a0 && back[mismatch] == bytes[mismatch]) ++mismatch;
  Answer(written, got, &mismatch, sizeof mismatch);
}

void RawTransfer(const FileClientCommand& command) {
  OID service = kNoOID;
  ORegionHandle region = 0;
  void* base = nullptr;
  if (FindObjectByName(kFileServiceName, &service) != 0 ||
      NewSharedMemoryRegion(command.a1, 2, &region, &base) != 0 ||
      AllowToAttachMemoryRegion(region, 2, 0, 0) != 0) {
    return Answer(-1, -1);
  }
  std::memset(base, 0x5a, command.a1);

  FileOpenRequest open{};
  std::memcpy(open.path, command.path, sizeof open.path - 1);
  open.flags = static_cast<uint32_t>(O_RDWR) | kServiceOpenCreate;
  open.bufferHandle = region;
  open.bufferSize = command.a0;
  FileOpenReply opened;
  if (Call(service, kFileOpenSelector, &open, sizeof open, &opened, sizeof opened) != 0) {
    return Answer(-2, -2);
  }
  FileTransferReply moved{-1, -1};
  if (opened.status == 0) {
    FileTransferRequest transfer{opened.handle, 0, command.count};
    if (Call(service, static_cast<int32_t>(command.a2), &transfer, sizeof transfer, &moved,
             sizeof moved) != 0) {
      moved = {-2, -2};
    }
  }
  Answer(opened.status, opened.handle, &moved, sizeof moved);
}

void OpenNaming(const FileClientCommand& command) {
  OID service = kNoOID;
  if (FindObjectByName(kFileServiceName, &service) != 0) return Answer(-1, -1);
  FileOpenRequest open{};
  std::memcpy(open.path, command.path, sizeof open.path - 1);
  open.flags = static_cast<uint32_t>(O_RDWR) | kServiceOpenCreate;
  open.bufferHandle = command.a0;
  open.bufferSize = command.a1;
  FileOpenReply opened;
  if (Call(service, kFileOpenSelector, &open, sizeof open, &opened, sizeof opened) != 0) {
    return Answer(-2, -2);
  }
  Answer(opened.status, opened.handle);
}

void Hold(const FileClientCommand& command) {
  errno = 0;
  int fd = open(command.path, static_cast<int>(command.a0), 0644);
  Answer(fd, fd < 0 ? errno : 0);
}

void WriteHeld(const FileClientCommand& command) {
  errno = 0;
  auto written = static_cast<int32_t>(
      write(static_cast<int>(command.a0), command.path, std::strlen(command.path)));
  Answer(written, written < 0 ? errno : 0);
}

void LeaveStreamOpen(const FileClientCommand& command) {
  errno = 0;
  FILE* stream = std::fopen(command.path, "w");
  if (stream == nullptr) return Answer(-1, errno);
  for (uint32_t i = 0; i < command.a0; ++i) std::fputs("line\n", stream);
  Answer(0, 0);  // the stream stays open: the image's end closes it
}

void Stat(const FileClientCommand& command) {
  struct stat record {};
  errno = 0;
  if (stat(command.path, &record) != 0) return Answer(-1, errno);
  FileClientStat out{static_cast<uint32_t>(record.st_size), S_ISDIR(record.st_mode) ? 1u : 0u,
                     static_cast<uint32_t>(record.st_blksize),
                     static_cast<uint32_t>(record.st_blocks)};
  Answer(0, 0, &out, sizeof out);
}

void Perform(const void* message) {
  auto command = LoadLayout<FileClientCommand>(message);
  command.path[kFileClientPathBytes - 1] = '\0';
  switch (command.op) {
    case kWriteReadBack:
      WriteReadBack(command);
      break;
    case kOpenOnly:
      OpenOnly(command);
      break;
    case kReadWhole:
      ReadWhole(command);
      break;
    case kLargeRoundTrip:
      LargeRoundTrip(command);
      break;
    case kRawTransfer:
      RawTransfer(command);
      break;
    case kHold:
      Hold(command);
      break;
    case kWriteHeld:
      WriteHeld(command);
      break;
    case kStat:
      Stat(command);
      break;
    case kOpenNaming:
      OpenNaming(command);
      break;
    case kLeaveStreamOpen:
      LeaveStreamOpen(command);
      break;
    case kExit:
      ExitProgram(static_cast<int32_t>(command.a0));
      break;
    default:
      Answer(-1, EINVAL);
  }
}

// The destroy is local: this image registers no service entries.
const OEntryTableFill fillEntryTable{EntryRows(LifecycleRows<fileClient, ODestroy::kLocal>(),
                                               {{kFileClientSelector, &MessageEntry<&Perform>}})};

}  // namespace
}  // namespace zemra::fsclient
