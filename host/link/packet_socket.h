// One packet on a SOCK_SEQPACKET socket with at most one descriptor riding along as
// SCM_RIGHTS: what the ring channel sends a frame's descriptor with, and the seal hands its
// supervisor the filter's listener with. EINTR is retried; SIGPIPE is never raised.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zemra::link {

// Sends `size` bytes with `fd` (or -1), which stays the caller's. True when the whole went.
bool SendPacket(int socket, const void* bytes, size_t size, int fd);

// Receives one packet into `buffer`: its length, 0 at the end of the stream, -1 on an error
// or a packet longer than `size`. *fd receives the descriptor that came with it (close-on-
// exec), or -1; any further ones, and the one of a packet that failed, are closed.
// `flags` adds to recvmsg's (MSG_DONTWAIT).
ssize_t ReceivePacket(int socket, void* buffer, size_t size, int* fd, int flags = 0);

}  // namespace zemra::link
