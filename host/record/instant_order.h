// The order in which a recording writes what the message tap hands it at one instant. Objects
// that run at the same instant of virtual time reach the tap in the order their processes
// happen to answer, so the tap's order across objects differs from run to run while each
// object's own order does not. Held records of one instant are written ordered by the object
// whose doing they are (the receiver of a message, the replier, the asker of an operation),
// and in arrival order within one object, which makes them in turn. The same run then makes
// the same file, and each object's records keep the order a replay of it reads. In real time every record has an instant of
// its own and goes out at once in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zemra::record {

class InstantOrder {
 public:
  // Holds `write` for the instant `instantNs`; an earlier instant's held writes go first.
  void Add(uint64_t instantNs, uint64_t key, std::function<void()> write);
  // Something of `nowNs` comes that is not held: what is held of another instant goes first.
  void Reach(uint64_t nowNs);
  // Writes what is held, in order.
  void FlushAll();

 private:
  struct Held {
    uint64_t key;
    uint64_t arrival;
    std::function<void()> write;
  };
  std::vector<Held> held_;
  uint64_t instantNs_ = 0;
  uint64_t arrivals_ = 0;
};

}  // namespace zemra::record
