/*
 * Buffers write callbacks for one instant and runs them by key, then arrival, once another instant
 * is named or a flush is asked for.
 */
#include "host/record/instant_order.h"

#include <algorithm>
#include <utility>

namespace zemra::record {

void InstantOrder::Add(uint64_t instantNs, uint64_t key, std::function<void()> write) {
  if (!held_.empty() && instantNs != instantNs_) FlushAll();
  instantNs_ = instantNs;
  // arrivals_ is not reset between instants; it settles equal keys, which std::sort may otherwise
  // reorder.
  held_.push_back({key, arrivals_++, std::move(write)});
}

void InstantOrder::Reach(uint64_t nowNs) {
  if (!held_.empty() && nowNs != instantNs_) FlushAll();
}

void InstantOrder::FlushAll() {
  std::vector<Held> held;
  held.swap(held_);  // a write may hold more
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.key != b.key ? a.key < b.key : a.arrival < b.arrival;
  });
  for (Held& h : held) h.write();
}

}  // namespace zemra::record
