// Two processes in turn: a futex word in a shared anonymous mapping, or a socket pair; one
// way through a bare ring.
#include "bench/floors.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "host/link/doorbell.h"
#include "host/link/shm_ring.h"

namespace zemra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is read inside, so call it straight after the last round, before any close or wait
// that should not be timed.
double NsPer(Clock::time_point start, uint32_t count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// turn: whose move it is (0 the parent, 1 the child); sleeping[i]: side i waits in the kernel.
struct Turn {
  std::atomic<uint32_t> turn;
  std::atomic<uint32_t> sleeping[2];
};

// The kernel puts the caller to sleep only if the word still holds `value`, so a change made just
// before the call returns at once. The private flag is left out because the word is shared between
// two processes.
void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits until it is side's move; spins `spins` times before it sleeps.
void AwaitTurn(Turn& t, uint32_t side, uint32_t spins) {
  for (uint32_t i = 0; i < spins; ++i) {
    if (t.turn.load(std::memory_order_acquire) == side) return;
    link::CpuRelax();
  }
  // A return from the futex proves nothing by itself, so the turn is read again each time.
  while (t.turn.load(std::memory_order_acquire) != side) {
    // The order matters: this side raises its flag and then reads the turn, while GiveTurn stores
    // the turn and then reads the flag. With all four sequentially consistent, at least one side
    // sees the other's store, so no wake is lost.
    t.sleeping[side].store(1, std::memory_order_seq_cst);
    // The word holds only 0 or 1, so 1 - side is the value that means "not yet": side 1 sleeps
    // while it reads 0.
    if (t.turn.load(std::memory_order_seq_cst) != side) FutexWait(&t.turn, 1 - side);
    t.sleeping[side].store(0, std::memory_order_relaxed);
  }
}

// Without `always`, the system call is skipped when the other side has not flagged itself asleep,
// which keeps a spinning exchange out of the kernel.
void GiveTurn(Turn& t, uint32_t to, bool always) {
  t.turn.store(to, std::memory_order_seq_cst);
  if (always || t.sleeping[to].load(std::memory_order_seq_cst) != 0) FutexWake(&t.turn);
}

double TurnPingPong(uint32_t rounds, uint32_t spins) {
  void* memory =
      mmap(nullptr, sizeof(Turn), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  // Zeroed, the turn starts with the parent, so the child waits until the first GiveTurn.
  auto* t = new (memory) Turn{};
  const bool always = spins == 0;
  const pid_t child = fork();
  if (child == 0) {
    // One more than `rounds`, to answer the warm-up too; with fewer, the parent's last AwaitTurn
    // would never end.
    for (uint32_t i = 0; i < rounds + 1; ++i) {
      AwaitTurn(*t, 1, spins);
      GiveTurn(*t, 0, always);
    }
    _exit(0);
  }
  GiveTurn(*t, 1, always);  // one warm-up round
  AwaitTurn(*t, 0, spins);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < rounds; ++i) {
    GiveTurn(*t, 1, always);
    AwaitTurn(*t, 0, spins);
  }
  const double ns = NsPer(start, rounds);
  waitpid(child, nullptr, 0);
  munmap(memory, sizeof(Turn));
  return ns;
}

// A SEQPACKET socket pair whose far end a forked child hands to `serve`, then exits; the near
// end, or -1.
template <class Serve>
int ForkPeer(pid_t* child, Serve serve) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return -1;
  *child = fork();
  // Each process closes the end it does not use. If the child kept a copy of the near end, the
  // parent's close would not end the child's recv, and waitpid would hang.
  if (*child == 0) {
    close(fds[0]);
    serve(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

double FutexPingPongNs(uint32_t rounds) {
  return TurnPingPong(rounds, 0);
}

double SpinFutexPingPongNs(uint32_t rounds) {
  return TurnPingPong(rounds, 4000);
}

double SocketPairPingPongNs(uint32_t rounds) {
  pid_t child = -1;
  const int fd = ForkPeer(&child, [](int peer) {
    char packet[64];
    for (;;) {
      const ssize_t n = recv(peer, packet, sizeof packet, 0);
      // An echo loop with no count: it ends when the parent closes its end and recv gives 0.
      if (n <= 0 || send(peer, packet, static_cast<size_t>(n), 0) != n) return;
    }
  });
  if (fd < 0) return -1;
  char packet[40] = {};
  auto roundTrip = [&] {
    return send(fd, packet, sizeof packet, 0) == sizeof packet &&
           recv(fd, packet, sizeof packet, 0) == sizeof packet;
  };
  // Untimed, so that the child's start does not fall into the first measured round.
  roundTrip();
  const auto start = Clock::now();
  for (uint32_t i = 0; i < rounds; ++i) {
    if (!roundTrip()) break;
  }
  const double ns = NsPer(start, rounds);
  // The close must come before waitpid, since it is what ends the child's loop.
  close(fd);
  waitpid(child, nullptr, 0);
  return ns;
}

double SocketPairSendNs(uint32_t messages) {
  pid_t child = -1;
  const int fd = ForkPeer(&child, [messages](int peer) {
    char packet[64];
    for (uint32_t i = 0; i < messages; ++i) {
      if (recv(peer, packet, sizeof packet, 0) <= 0) return;
    }
    send(peer, packet, 1, 0);  // all arrived
  });
  if (fd < 0) return -1;
  char packet[40] = {};
  const auto start = Clock::now();
  for (uint32_t i = 0; i < messages; ++i) {
    if (send(fd, packet, sizeof packet, 0) != sizeof packet) break;
  }
  // Blocks until the child's single byte, so the time covers the draining of every packet and not
  // just the queueing.
  recv(fd, packet, sizeof packet, 0);
  const double ns = NsPer(start, messages);
  close(fd);
  waitpid(child, nullptr, 0);
  return ns;
}

double RingSendNs(uint32_t messages, void (*perRecord)(const uint8_t*, uint32_t)) {
  constexpr uint32_t kCapacity = 64 * 1024;
  void* memory = mmap(nullptr, link::kRingControlBytes + kCapacity, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  auto* bytes = static_cast<uint8_t*>(memory);
  // Control bytes lie first in the mapping, the 64 KiB of data right behind them. Both processes
  // reach them at the same address, as the mapping is made before the fork.
  const link::RingMemory ring{bytes, bytes + link::kRingControlBytes, kCapacity};
  zemra::Result<link::Doorbell> writerBell = link::Doorbell::Create();
  zemra::Result<link::Doorbell> readerBell = link::Doorbell::Create();
  int done[2];
  if (!writerBell.ok() || !readerBell.ok() || pipe(done) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    link::RingReader reader(ring);
    link::SpinBudget budget;
    std::vector<uint8_t> record;
    uint32_t tag = 0;
    // `got` rises only when a record was read, so empty passes do not count.
    for (uint32_t got = 0; got < messages;) {
      zemra::Result<bool> read = reader.TryRead(&record, &tag);
      if (!read.ok()) break;
      if (read.value()) {
        ++got;
        if (perRecord != nullptr) perRecord(record.data(), static_cast<uint32_t>(record.size()));
        writerBell.value().Ring(reader.TakeWriterArm());
        continue;
      }
      // Spinning comes first; only when it ends without a record does the reader go on to arm and
      // sleep.
      if (link::SpinWhilePeerRuns(writerBell.value(), budget, [&] { return !reader.Empty(); })) {
        continue;
      }
      // The sequence is taken before arming and before the last look at the ring, so that Sleep
      // compares against a value older than anything that look could have missed. The writer's
      // wait for room keeps the same order.
      const uint32_t seen = readerBell.value().Sequence();
      reader.Arm(link::WakeBy::Futex);
      if (reader.Empty()) readerBell.value().Sleep(seen, 100);
      reader.Disarm();
    }
    const char byte = 0;
    ssize_t ignored = write(done[1], &byte, 1);
    (void)ignored;
    _exit(0);
  }
  link::RingWriter writer(ring);
  writerBell.value().PublishRunning(true);
  const uint8_t record[40] = {};
  const auto start = Clock::now();
  for (uint32_t i = 0; i < messages; ++i) {
    // Retries the same record until it is written; a full ring leads to the wait below.
    for (;;) {
      zemra::Result<bool> written = writer.TryWrite(0, record, sizeof record);
      if (!written.ok() || written.value()) break;
      const uint32_t seen = writerBell.value().Sequence();
      writer.ArmForRoom(link::WakeBy::Futex);
      if (!writer.HasRoom(sizeof record)) writerBell.value().Sleep(seen, 100);
      writer.DisarmForRoom();
    }
    readerBell.value().Ring(writer.TakeReaderArm());
  }
  char byte;
  // Waits for the reader's byte, so the figure runs until the last record is consumed, not merely
  // written.
  ssize_t ignored = read(done[0], &byte, 1);
  (void)ignored;
  const double ns = NsPer(start, messages);
  waitpid(child, nullptr, 0);
  close(done[0]);
  close(done[1]);
  munmap(memory, link::kRingControlBytes + kCapacity);
  return ns;
}

// Takes the lowest-numbered allowed CPUs: from 2, 3 and 6 with a count of 2 it picks 2 and 3. With
// fewer allowed than asked for, it returns them all.
cpu_set_t FirstCpus(int count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof mine, &mine);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return chosen;
}

// Pid 0 means the calling thread: threads already running keep their own affinity, so pin before
// starting any.
bool Pin(const cpu_set_t& cpus) {
  return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

}  // namespace zemra::bench
