// A small image for the binding's tests: it uses files and the console only through the C
// library (fopen, fprintf, fgets, fread, fwrite, fclose, printf, puts, read, write), as any image
// would, so that a test that loads it sees whether those calls reach the file system service
// and the kernel's console. The functions return 0 on success and a distinct number for the
// step that failed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {

// Writes two lines to path with fprintf, reads them back with fgets, and prints the first.
int WriteAndReadBack(const char* path) {
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return 1;
  if (std::fprintf(out, "blink %d times\n", 8) < 0) return 2;
  if (std::fprintf(out, "%s\n", "then rest") < 0) return 2;
  if (std::fclose(out) != 0) return 3;

  FILE* in = std::fopen(path, "r");
  if (in == nullptr) return 4;
  char first[64];
  char second[64];
  if (std::fgets(first, sizeof first, in) == nullptr) return 5;
  if (std::fgets(second, sizeof second, in) == nullptr) return 5;
  if (std::fgets(second + 32, 32, in) != nullptr) return 6;  // the end of the file
  if (std::fclose(in) != 0) return 7;
  if (std::strcmp(second, "then rest\n") != 0) return 8;
  std::printf("read back: %s", first);
  std::puts("done");
  std::fflush(stdout);
  return 0;
}

// Copies src to dst with fread and fwrite in pieces of 1000 bytes.
int CopyFile(const char* src, const char* dst) {
  FILE* in = std::fopen(src, "rb");
  if (in == nullptr) return 1;
  FILE* out = std::fopen(dst, "wb");
  if (out == nullptr) return 2;
  static char piece[1000];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, in)) != 0) {
    if (std::fwrite(piece, 1, n, out) != n) return 3;
  }
  if (std::ferror(in)) return 4;
  if (std::fclose(in) != 0 || std::fclose(out) != 0) return 5;
  return 0;
}

// The errno of an fopen that must fail (0 if it did not).
int FailedOpenErrno(const char* path) {
  errno = 0;
  FILE* f = std::fopen(path, "r");
  if (f != nullptr) {
    std::fclose(f);
    return 0;
  }
  return errno;
}

// Reads one line typed at the console and writes it back with the low-level calls.
int EchoConsoleLine() {
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  size_t length = std::strlen(line);
  if (write(1, line, length) != static_cast<ssize_t>(length)) return 2;
  return isatty(0) == 1 ? 0 : 3;
}

// Opens a file, writes to it, and leaves it open for the unloading to close; the same for an
// unfinished line on standard output.
int LeaveOpen(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return 1;
  if (std::fputs(text, f) < 0) return 2;
  return std::printf("%s", "no line end") < 0 ? 3 : 0;
}

}  // extern "C"
