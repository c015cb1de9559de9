// Two Channels joined in memory, for driving one end in the same process as the other (the
// kernel's core under test, say). Frames and descriptors are queued in order; each end's
// PollFd() is readable while a frame or the peer's end waits. Thread-safe; Receive blocks.
#pragma once

#include <memory>
#include <utility>

#include "host/link/channel.h"

namespace zemra::link {

std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> MakeMemoryChannelPair();

// True when a frame (or the peer's end) waits on `channel`'s PollFd, without blocking.
bool Readable(const Channel& channel);

}  // namespace zemra::link
