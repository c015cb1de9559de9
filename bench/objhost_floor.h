// The floor under a boot: `count` object hosts started at once, each loading `image`, with a
// stand-in for the kernel that answers every request with success, until every one of them
// has finished its start-up. Nanoseconds from the first spawn to the last FinishStartup, or
// a negative value when a host could not be started or ended early.
#pragma once

#include <cstdint>
#include <string>

namespace zemra::bench {

double StartObjectHostsNs(uint32_t count, const std::string& objectHost, const std::string& image);

}  // namespace zemra::bench
