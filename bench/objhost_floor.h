// The floor under a boot: `count` object hosts started one after another on the calling
// thread, each as the kernel starts one (StartHost, host/kernel/host_starter.h: the same link,
// output pipe and sandbox), each loading `image`, with a stand-in for the kernel that answers
// every request with success as it comes, until every one of them has finished its start-up.
// It spawns on the calling thread rather than through the kernel's starter thread because that
// is the quicker here (each hand-over between threads costs a wake-up); the kernel needs the
// thread to serve the start-up of earlier hosts meanwhile, which the floor leaves out with the
// rest of the kernel's own share: start-up served in load order, the console, the core and the
// lifecycle. Nanoseconds from the first spawn to the last FinishStartup, or a negative value
// when a host could not be started or ended early.
#pragma once

#include <cstdint>
#include <string>

namespace zemra::bench {

double StartObjectHostsNs(uint32_t count, const std::string& objectHost, const std::string& image);

}  // namespace zemra::bench
