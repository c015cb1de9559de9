// ZEMRA::NewCommandVectorData: creates a command vector block in a new shared memory region
// that other objects may map read-write, and writes its header and empty records. Data areas
// are not cleared. The caller fills the records it uses and sets commandCount.
#pragma once

#include <cstdint>

#include "platform/command_vector_data.h"
#include "runtime/status.h"
#include "runtime/types.h"

namespace ZEMRA {

// The region takes 192 + 160 * numCommands bytes rounded up to whole pages (4096 when the
// page size cannot be had). On success *handle and *vectorData name the new block.
// Failures: StatusInvalidArgument for null out-pointers or a size beyond 32 bits (nothing is
// created); StatusNotCreated, with one log line, when the kernel refuses the region or the
// permission to attach it (the variables hold what the kernel left; the region is kept).
OStatus NewCommandVectorData(uint32_t numCommands, ORegionHandle* handle,
                             OCommandVectorData** vectorData);

}  // namespace ZEMRA
