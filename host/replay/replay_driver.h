// The replay of one object: its image runs alone in an object host of its own, sealed as in a
// run, and this driver plays the kernel's part from a ReplayScript over the same frames
// (host/link/frames.h). It delivers the recorded messages in their order with the regions they
// handed over (the recorded contents, mapped at the recorded handles), answers every request
// with the recorded answer, and compares everything the object sends (requests and their
// words, messages, replies, and the contents of the regions its messages hand over, at the
// moment the receiver got them) with the recording, up to the first difference.
#pragma once

#include <string>

#include "host/base/result.h"
#include "host/replay/replay_script.h"

namespace zemra::replay {

struct ReplayOutcome {
  bool identical = false;
  std::string difference;  // one line: where, what, and what the recording holds
};

// An error when the object host cannot be started at all.
Result<ReplayOutcome> RunReplay(const ReplayScript& script, const std::string& imagePath,
                                const std::string& objectHostPath);

}  // namespace zemra::replay
