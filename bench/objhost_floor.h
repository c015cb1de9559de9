// The floor under a boot: `count` object hosts started as the kernel starts them (the same
// starter, so the same link, output pipe and sandbox, and the next hosts made while the first
// load), each loading `image`, with a stand-in for the kernel that answers every request with
// success as it comes, until every one of them has finished its start-up. What it leaves out
// is the kernel's own share: serving each host's start-up in load order, its console, the
// core, and the lifecycle. Nanoseconds from the first host queued to the last FinishStartup,
// or a negative value when a host could not be started or ended early.
#pragma once

#include <cstdint>
#include <string>

namespace zemra::bench {

double StartObjectHostsNs(uint32_t count, const std::string& objectHost, const std::string& image);

}  // namespace zemra::bench
