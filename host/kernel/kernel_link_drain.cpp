// What a host wrote before its process ended: the loop takes one frame from a host per wake-up,
// so when its end comes its link may still hold ends of messages it ran, requests and console
// lines it sent. They are handled, in the order written, before its end is: what it finished
// counts as finished, and its end names the message it really died in.
#include "host/kernel/kernel_impl.h"
#include "host/link/ring_channel.h"

namespace zemra::kernel {

// A dead host writes no more, so its link runs dry; the bound holds against one that left a
// process behind to keep writing. A link full of garbage ends as it would while it lived.
constexpr size_t kEndDrainBytes = link::kDefaultRingCapacity + link::kMaxFrameBytes;

void Kernel::Impl::DrainLinkOfEnded(OID oid, ProcessRecord& process) {
  size_t taken = 0;
  while (process.channel != nullptr && !process.ended && taken < kEndDrainBytes) {
    const CoreObject* object = core_->Get(oid);
    if (object == nullptr || object->endedByKernel) return;
    int fd = -1;
    if (process.channel->TryReceive(&frame_, &fd) != link::Channel::Take::Frame) return;
    taken += frame_.size();
    core_->OnFrame(oid, frame_, fd);
  }
}

}  // namespace zemra::kernel
