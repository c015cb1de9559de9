// C stdio streams carried over an IoBinding: a FILE whose reads, writes, seeks and close go to
// the binding's entry points (through the C library's custom stream hooks), so that fread,
// fwrite, fgets, fprintf and fclose on it reach the file system service or the console.
// Streams of files that are still open when the image unloads must be closed first, while
// the binding still exists (CloseOpenFileStreams); their hooks point into the image.
#pragma once

#include <cstdio>

#include "libc_binding/io_binding.h"

// The open flags for an fopen mode ("r", "w", "a", each with "+", "x", "b"), or -1 for a mode
// that does not begin with r, w or a.
int OpenFlagsForMode(const char* mode);

// fopen over the binding: opens the file with the binding's Open and wraps the descriptor.
// Null with errno set on failure.
FILE* OpenFileStream(IoBinding& io, const char* path, const char* mode);

// A stream over an already open descriptor (fdopen; the console's 0, 1 and 2). Its close
// closes fd; one over a file is closed by CloseOpenFileStreams too. Null with errno on failure.
FILE* OpenDescriptorStream(IoBinding& io, int fd, const char* mode);

// Closes every stream over a file that is still open.
void CloseOpenFileStreams();

// Flushes every stream made here that holds output not yet written, and touches no other. The
// object host finds it in the image by this name and calls it at the end of every entry, so
// that what a message wrote is out before the next may crash, without a walk of every stream
// the C library has, under its lock, for each message.
extern "C" void ZemraFlushPendingStreams();
