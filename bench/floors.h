// The floors that the kernel's figures are printed against: what two processes on this
// machine need at least to hand each other a turn, measured in the same run.
//   FutexPingPongNs: one round trip through a futex word in shared memory, each side
//     sleeping in the kernel while it waits.
//   SpinFutexPingPongNs: the same, each side spinning a short while before it sleeps.
//   SocketPairPingPongNs: one round trip of a 40-byte packet over a SEQPACKET socket pair.
//   SocketPairSendNs: one one-way 40-byte packet, the receiver draining as fast as it can.
//   RingSendNs: one one-way 40-byte record through a bare 64 KiB shared-memory ring with a
//     doorbell each side (host/link), each side waiting as a direct ring's do; given
//     `perRecord`, the reader calls it through its pointer with each record, as a receiver
//     calls an entry (a floor that does what any receiver must, and nothing of the order rule).
// Every one forks a child that inherits the caller's CPU affinity.
#pragma once

#include <sched.h>

#include <cstdint>

namespace zemra::bench {

double FutexPingPongNs(uint32_t rounds);
double SpinFutexPingPongNs(uint32_t rounds);
double SocketPairPingPongNs(uint32_t rounds);
double SocketPairSendNs(uint32_t messages);
double RingSendNs(uint32_t messages, void (*perRecord)(const uint8_t*, uint32_t) = nullptr);

// The first `count` CPUs this process may run on.
cpu_set_t FirstCpus(int count);
// Pins this process (and whatever it starts from now on); false when the system refused.
bool Pin(const cpu_set_t& cpus);

}  // namespace zemra::bench
