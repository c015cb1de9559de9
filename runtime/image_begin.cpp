// The first static of the image: it lets the loader fill the link area, then tells the kernel
// that the image begins; destroyed last, it tells the kernel that the image ends.
#include <ios>

#include "runtime/init_order.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"

extern "C" {
KernelLinkArea zemraKernelLinkArea = {nullptr, {0, 0}};
}

namespace {

struct ImageBegin {
  ImageBegin() {
    if (ZemraLoaderLinkImage != nullptr) ZemraLoaderLinkImage(&zemraKernelLinkArea);
    BeginImage();
  }
  ~ImageBegin() { EndImage(); }
};

ImageBegin imageBegin ZEMRA_INIT_ORDER(ZEMRA_INIT_BEGIN_IMAGE);
// The runtime's own statics print to the standard streams; they exist from here on.
std::ios_base::Init standardStreams ZEMRA_INIT_ORDER(ZEMRA_INIT_STANDARD_STREAMS);

}  // namespace
