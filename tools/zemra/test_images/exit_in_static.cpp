// A test image that never loads: a static constructor ends the process with status 3 before
// the image has registered anything, as a user's image does when its set-up fails.
#include <unistd.h>

namespace {

struct FailsAtLoad {
  FailsAtLoad() { _exit(3); }
};

FailsAtLoad failsAtLoad;

}  // namespace
