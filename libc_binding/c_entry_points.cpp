// The C library's I/O entry points as an image sees them: the eight low-level calls, fopen,
// fdopen, and standard input, output and error with the printing calls that use them
// implicitly.
// Only images link this file (the image is linked so that its own calls bind here first);
// host programs and tests keep their C library and call IoBinding under its own names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "libc_binding/io_binding.h"
#include "libc_binding/stdio_streams.h"
#include "runtime/init_order.h"

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  return ImageIo().Write(fd, buffer, count);
}

ssize_t read(int fd, void* buffer, size_t count) {
  return ImageIo().Read(fd, buffer, count);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return ImageIo().Open(path, flags, mode);
}

int close(int fd) {
  return ImageIo().Close(fd);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
  return ImageIo().Lseek(fd, offset, whence);
}

int fstat(int fd, struct stat* record) noexcept {
  return ImageIo().Fstat(fd, record);
}

int stat(const char* path, struct stat* record) noexcept {
  return ImageIo().Stat(path, record);
}

int isatty(int fd) noexcept {
  return ImageIo().Isatty(fd);
}

FILE* fopen(const char* path, const char* mode) {
  return OpenFileStream(ImageIo(), path, mode);
}

FILE* fdopen(int fd, const char* mode) noexcept {
  return OpenDescriptorStream(ImageIo(), fd, mode);
}

// The image's own standard streams, on the console descriptors.
FILE* stdin = nullptr;
FILE* stdout = nullptr;
FILE* stderr = nullptr;

int vprintf(const char* format, va_list args) {
  return std::vfprintf(stdout, format, args);
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

int puts(const char* text) {
  if (std::fputs(text, stdout) == EOF) return EOF;
  return std::fputc('\n', stdout) == EOF ? EOF : 1;
}

int putchar(int c) {
  return std::fputc(c, stdout);
}

int getchar() {
  return std::fgetc(stdin);
}

}  // extern "C"

namespace {

// Built right after the standard streams of the language runtime, before any static that may
// print; closed (and so flushed to the console) when the image unloads.
struct ConsoleStreams {
  ConsoleStreams() {
    IoBinding& io = ImageIo();  // first, so that it outlives these streams
    stdin = OpenDescriptorStream(io, 0, "r");
    stdout = OpenDescriptorStream(io, 1, "w");
    stderr = OpenDescriptorStream(io, 2, "w");
    if (stdout != nullptr) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (stderr != nullptr) std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  ~ConsoleStreams() {
    for (FILE** stream : {&stdin, &stdout, &stderr}) {
      if (*stream != nullptr) std::fclose(*stream);
      *stream = nullptr;
    }
  }
};

ConsoleStreams consoleStreams ZEMRA_INIT_ORDER(ZEMRA_INIT_C_STREAMS);

}  // namespace
