// The commands of the file client test image (file_client_image.cpp), which uses the file
// system service the way any image does: through the C library binding, or, for the checks of
// the service's own limits, with raw requests over a transfer buffer it makes itself.
//
// A command goes to selector kFileClientSelector as a FileClientCommand followed by a path of
// at most kFileClientPathBytes bytes (NUL-terminated inside that space). The image answers with
// Reply: a FileClientAnswer, then the op's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zemra::fsclient {

inline constexpr int32_t kFileClientSelector = 4;
inline constexpr uint32_t kFileClientPathBytes = 200;

enum FileClientOp : uint32_t {
  // fprintf two lines (the path's text, then a0 as a number) into path, read them back with
  // fgets. Answer: step that failed (0 none), errno; data: the two lines as read.
  kWriteReadBack = 1,
  // open(path, flags a0) and close. Answer: 0 or -1, errno.
  kOpenOnly = 2,
  // open(path, read-only) and read everything, at most a0 bytes. Answer: 0 or -1, errno;
  // data: the bytes read.
  kReadWhole = 3,
  // Writes a0 bytes of LargeFileByte() with one write() call, seeks back to 0 and reads it with
  // one read() of a0 + 100 bytes. Answer: bytes written, bytes read; data: the word index of
  // the first byte read that differs, or a0 when none does.
  kLargeRoundTrip = 4,
  // A raw exchange with the service over a region of a1 bytes of this image's own, filled with
  // byte 0x5a: open path read-write with creation, naming the region with the claimed size a0,
  // then a request on selector a2 (read 3 or write 4) for `count` bytes (the payload word after
  // the path). Answer: open status, file handle; data: transfer status, bytes moved.
  kRawTransfer = 5,
  // open(path, flags a0) and keep the descriptor. Answer: the descriptor or -1, errno.
  kHold = 6,
  // write(descriptor a0, the path's text). Answer: the result, errno.
  kWriteHeld = 7,
  // ExitProgram(a0): the image ends without unloading; nothing answers.
  kExit = 8,
  // stat(path). Answer: 0 or -1, errno; data: a FileClientStat.
  kStat = 9,
  // A raw open of path read-write with creation naming region a0, whoever made it, as the
  // transfer buffer with the claimed size a1. Answer: open status, file handle.
  kOpenNaming = 10,
  // fopen(path, "w") and fputs the text a0 times "line\n", never fclose: the stream is left
  // for the image's end to flush and close. Answer: 0 or -1, errno.
  kLeaveStreamOpen = 11,
};

struct FileClientStat {
  uint32_t size;
  uint32_t isDirectory;
  uint32_t blockSize;
  uint32_t blocks;
};
static_assert(sizeof(FileClientStat) == 16);
static_assert(offsetof(FileClientStat, size) == 0);
static_assert(offsetof(FileClientStat, isDirectory) == 4);
static_assert(offsetof(FileClientStat, blockSize) == 8);
static_assert(offsetof(FileClientStat, blocks) == 12);

struct FileClientCommand {
  uint32_t op;
  uint32_t a0;
  uint32_t a1;
  uint32_t a2;
  uint32_t count;
  char path[kFileClientPathBytes];
};
static_assert(sizeof(FileClientCommand) == 220);
static_assert(offsetof(FileClientCommand, op) == 0);
static_assert(offsetof(FileClientCommand, a0) == 4);
static_assert(offsetof(FileClientCommand, a1) == 8);
static_assert(offsetof(FileClientCommand, a2) == 12);
static_assert(offsetof(FileClientCommand, count) == 16);
static_assert(offsetof(FileClientCommand, path) == 20);

struct FileClientAnswer {
  int32_t first;
  int32_t second;
};
static_assert(sizeof(FileClientAnswer) == 8);
static_assert(offsetof(FileClientAnswer, first) == 0);
static_assert(offsetof(FileClientAnswer, second) == 4);

// The byte at index i of a large file: a pattern that does not repeat with any power of two,
// so that a chunk written twice or out of place shows.
inline uint8_t LargeFileByte(uint32_t i) {
  return static_cast<uint8_t>((i * 7u) ^ (i / 251u));
}

// REQUIRES: path fits kFileClientPathBytes with its NUL.
inline std::vector<uint8_t> FileClientMessage(uint32_t op, const std::string& path, uint32_t a0 = 0,
                                              uint32_t a1 = 0, uint32_t a2 = 0,
                                              uint32_t count = 0) {
  FileClientCommand command{op, a0, a1, a2, count, {}};
  std::memcpy(command.path, path.data(),
              path.size() < kFileClientPathBytes ? path.size() : kFileClientPathBytes - 1);
  std::vector<uint8_t> bytes(sizeof command);
  std::memcpy(bytes.data(), &command, sizeof command);
  return bytes;
}

}  // namespace zemra::fsclient
