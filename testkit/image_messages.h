// For unit tests of an image: its start-up, once per test process, and the bytes of the
// lifecycle messages that the kernel sends and of the {2, status} replies that come back, so
// that a test says DeliverTo(kStartSelector, LifecycleMessage()) and compares whole replies.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/status.h"

namespace testkit {

// Runs the image's StartupEntry the first time it is called in the process (heap growth unit
// 4096), which registers the entry table, then resets the scripted kernel; later calls only
// reset it. Install the stock peers after it.
void StartImage();

// A lifecycle message (selectors 0 to 3): code 0 and no parameter.
std::vector<uint8_t> LifecycleMessage();

// The 8 bytes of the reply {2, status}.
std::vector<uint8_t> StatusReply(OStatus status);

}  // namespace testkit
