#include "libc_binding/stdio_streams.h"

#include <fcntl.h>
#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

struct StreamCookie {
  IoBinding* io;
  int fd;
  FILE* stream;
  bool tracked;  // a file stream, which the registry knows
};

// The open file streams. Made on the first file stream, after the binding it uses, and so
// destroyed before it: whatever is still open is flushed and closed while the binding lives.
struct StreamRegistry;
StreamRegistry* liveRegistry = nullptr;

struct StreamRegistry {
  std::vector<FILE*> streams;
  StreamRegistry() { liveRegistry = this; }
  ~StreamRegistry() {
    std::vector<FILE*> open;
    open.swap(streams);
    liveRegistry = nullptr;
    for (FILE* stream : open) std::fclose(stream);
  }
};

StreamRegistry& Registry() {
  static StreamRegistry registry;
  return registry;
}

// Every stream made here, console ones too, for the flush at the end of each entry. Made with
// the console's streams, whose close comes before its end; a close after it finds none.
struct OutputStreams;
OutputStreams* liveOutputs = nullptr;

struct OutputStreams {
  std::vector<FILE*> streams;
  OutputStreams() { liveOutputs = this; }
  ~OutputStreams() { liveOutputs = nullptr; }
};

void ListOutput(FILE* stream) {
  static OutputStreams outputs;
  outputs.streams.push_back(stream);
}

void UnlistOutput(FILE* stream) {
  if (liveOutputs == nullptr) return;
  auto& streams = liveOutputs->streams;
  streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
}

ssize_t CookieRead(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  return c->io->Read(c->fd, buffer, size);
}

// The C library takes a count below the size as an error; -1 is reported as 0 bytes.
ssize_t CookieWrite(void* cookie, const char* buffer, size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  ssize_t written = c->io->Write(c->fd, buffer, size);
  return written < 0 ? 0 : written;
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<StreamCookie*>(cookie);
  off_t position = c->io->Lseek(c->fd, *offset, whence);
  if (position < 0) return -1;
  *offset = position;
  return 0;
}

int CookieClose(void* cookie) {
  auto* c = static_cast<StreamCookie*>(cookie);
  if (c->tracked && liveRegistry != nullptr) {
    auto& streams = liveRegistry->streams;
    streams.erase(std::remove(streams.begin(), streams.end(), c->stream), streams.end());
  }
  UnlistOutput(c->stream);
  int result = c->io->Close(c->fd);
  delete c;
  return result;
}

FILE* Wrap(IoBinding& io, int fd, const char* mode, bool isFile) {
  int flags = OpenFlagsForMode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The C library reads only the first letter and a '+' right behind it.
  char plainMode[3] = {mode[0], (flags & O_ACCMODE) == O_RDWR ? '+' : '\0', '\0'};
  auto* cookie = new StreamCookie{&io, fd, nullptr, false};
  cookie_io_functions_t hooks{CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* stream = fopencookie(cookie, plainMode, hooks);
  if (stream == nullptr) {
    delete cookie;
    return nullptr;
  }
  cookie->stream = stream;
  ListOutput(stream);
  if (isFile) {
    cookie->tracked = true;
    Registry().streams.push_back(stream);
  }
  return stream;
}

}  // namespace

int OpenFlagsForMode(const char* mode) {
  if (mode == nullptr) return -1;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*p == 'x') flags |= O_EXCL;
  }
  return flags;
}

FILE* OpenFileStream(IoBinding& io, const char* path, const char* mode) {
  int flags = OpenFlagsForMode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = io.Open(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = Wrap(io, fd, mode, true);
  if (stream == nullptr) {
    int saved = errno;
    io.Close(fd);
    errno = saved;
    return nullptr;
  }
  return stream;
}

FILE* OpenDescriptorStream(IoBinding& io, int fd, const char* mode) {
  return Wrap(io, fd, mode, fd >= kFirstFileDescriptor);
}

void CloseOpenFileStreams() {
  if (liveRegistry == nullptr) return;
  std::vector<FILE*> open;
  open.swap(liveRegistry->streams);
  for (FILE* stream : open) std::fclose(stream);
}

void ZemraFlushPendingStreams() {
  if (liveOutputs == nullptr) return;
  // By index: a stream's write may open another one, which grows the list.
  for (size_t i = 0; i < liveOutputs->streams.size(); ++i) {
    FILE* stream = liveOutputs->streams[i];
    if (__fpending(stream) != 0) std::fflush(stream);
  }
}
