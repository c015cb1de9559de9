// The six requests that the file binding sends to "FileSystemManager" with Call, and their
// replies. File data never travels in these messages: it goes through the client's shared
// transfer buffer, whose handle and size the open request names. Every field is a 32-bit
// little-endian word except the path bytes and the directory byte. Offsets must not change:
// the service reads them. The service may include this header to read what clients send.
#pragma once

#include <cstddef>
#include <cstdint>

// Not inline: an inline variable would make an image that holds it impossible to unload.
constexpr char kFileServiceName[] = "FileSystemManager";
inline constexpr uint32_t kFilePathBytes = 128;

enum FileRequestSelector : int32_t {
  kFileOpenSelector = 1,
  kFileCloseSelector = 2,
  kFileReadSelector = 3,
  kFileWriteSelector = 4,
  kFileStatSelector = 5,
  kFileSeekSelector = 6,
};

// open: path[128] (NUL-terminated) | flags | bufferHandle | bufferSize
struct FileOpenRequest {
  char path[kFilePathBytes];
  uint32_t flags;
  uint32_t bufferHandle;
  uint32_t bufferSize;
};
static_assert(sizeof(FileOpenRequest) == 140);
static_assert(offsetof(FileOpenRequest, path) == 0);
static_assert(offsetof(FileOpenRequest, flags) == 128);
static_assert(offsetof(FileOpenRequest, bufferHandle) == 132);
static_assert(offsetof(FileOpenRequest, bufferSize) == 136);

// open reply: status | file handle
struct FileOpenReply {
  int32_t status = 0;
  int32_t handle = -1;
};
static_assert(sizeof(FileOpenReply) == 8);
static_assert(offsetof(FileOpenReply, status) == 0);
static_assert(offsetof(FileOpenReply, handle) == 4);

// close: file handle
struct FileCloseRequest {
  int32_t handle;
};
static_assert(sizeof(FileCloseRequest) == 4);
static_assert(offsetof(FileCloseRequest, handle) == 0);

// close reply: status
struct FileCloseReply {
  int32_t status = 0;
};
static_assert(sizeof(FileCloseReply) == 4);
static_assert(offsetof(FileCloseReply, status) == 0);

// read and write: file handle | 0 | byte count (at most the transfer buffer's size)
struct FileTransferRequest {
  int32_t handle;
  uint32_t zero;
  uint32_t count;
};
static_assert(sizeof(FileTransferRequest) == 12);
static_assert(offsetof(FileTransferRequest, handle) == 0);
static_assert(offsetof(FileTransferRequest, zero) == 4);
static_assert(offsetof(FileTransferRequest, count) == 8);

// read and write reply: status | bytes moved through the transfer buffer
struct FileTransferReply {
  int32_t status = 0;
  int32_t count = 0;
};
static_assert(sizeof(FileTransferReply) == 8);
static_assert(offsetof(FileTransferReply, status) == 0);
static_assert(offsetof(FileTransferReply, count) == 4);

// stat: path[128] (NUL-terminated)
struct FileStatRequest {
  char path[kFilePathBytes];
};
static_assert(sizeof(FileStatRequest) == 128);
static_assert(offsetof(FileStatRequest, path) == 0);

// stat reply: status | file size | further word | directory byte (nonzero: a directory) | 3 pad
struct FileStatReply {
  int32_t status = 0;
  uint32_t size = 0;
  uint32_t further = 0;
  uint8_t isDirectory = 0;
  uint8_t pad[3] = {0, 0, 0};
};
static_assert(sizeof(FileStatReply) == 16);
static_assert(offsetof(FileStatReply, status) == 0);
static_assert(offsetof(FileStatReply, size) == 4);
static_assert(offsetof(FileStatReply, further) == 8);
static_assert(offsetof(FileStatReply, isDirectory) == 12);

// lseek: file handle | offset | whence (0 start, 1 current, 2 end)
struct FileSeekRequest {
  int32_t handle;
  int32_t offset;
  int32_t whence;
};
static_assert(sizeof(FileSeekRequest) == 12);
static_assert(offsetof(FileSeekRequest, handle) == 0);
static_assert(offsetof(FileSeekRequest, offset) == 4);
static_assert(offsetof(FileSeekRequest, whence) == 8);

// lseek reply: status | resulting position
struct FileSeekReply {
  int32_t status = 0;
  int32_t position = 0;
};
static_assert(sizeof(FileSeekReply) == 8);
static_assert(offsetof(FileSeekReply, status) == 0);
static_assert(offsetof(FileSeekReply, position) == 4);
