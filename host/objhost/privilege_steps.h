// The steps by which a process of the object host gives up its user and its capabilities: the
// seal takes them for the object host (sandbox.h), and the open supervisor (open_vetting.h)
// takes the same, keeping the one capability it needs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zemra::objhost {

// Capabilities as bits: 1 << CAP_*.
using CapabilitySet = uint64_t;
inline constexpr CapabilitySet kNoCapability = 0;
constexpr CapabilitySet Capability(int cap) {
  return CapabilitySet{1} << cap;
}

// Drops every capability outside `kept` from the bounding set. It shrinks only while
// CAP_SETPCAP is in effect, so it goes before any step that loses capabilities.
void ShrinkBoundingSet(CapabilitySet kept);

// Becomes uid and gid with no supplementary groups, and sets the parent-death signal again,
// which the change clears. With keepPermitted the permitted capabilities outlive the change
// (the effective ones do not). The empty string or why not.
std::string BecomeUser(uid_t uid, gid_t gid, bool keepPermitted);

// No new privileges from here on, and of the capabilities only those of `kept` the process is
// permitted, in effect; none inheritable or ambient. The empty string or why not.
std::string GiveUpCapabilities(CapabilitySet kept);

}  // namespace zemra::objhost
