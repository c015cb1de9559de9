/*
 * Prints each vector's description and flushes at once, so no line lingers in stdout's buffer.
 */
#include "vector_logger.h"

#include <cstdio>

#include "vector_describe.h"

void VectorLogger::OnVector(int32_t number, const RCRegion* region) {
  std::printf("vector %d: %s\n", number, DescribeVector(region).c_str());
  std::fflush(stdout);
}
