// The futex word, the eventfd and the running word of a doorbell, and the spin's clock.
#include "host/link/doorbell.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace zemra::link {
namespace {

// Not FUTEX_PRIVATE_FLAG: the word is shared between processes.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

std::atomic_ref<uint32_t> Shared(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word);
}

}  // namespace

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void YieldCore() {
  sched_yield();
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t CoarseMonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

Result<Doorbell> Doorbell::Create() {
  Result<SharedMemory> memory = SharedMemory::Create("zemra-doorbell", kDoorbellBytes);
  if (!memory.ok()) return memory.error();
  Doorbell bell;
  bell.memory_ = std::move(memory).value();
  bell.eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bell.eventFd_ < 0) return Error("eventfd failed");
  // Written, not kept: the maker may hand the bell to its owner on another thread.
  Shared(bell.Words().running).store(static_cast<uint32_t>(sched_getcpu() + 1));
  return bell;
}

Result<Doorbell> Doorbell::Open(int memoryFd, int eventFd) {
  Result<SharedMemory> memory = SharedMemory::Map(memoryFd, kDoorbellBytes);
  if (!memory.ok()) return memory.error();
  Doorbell bell;
  bell.memory_ = std::move(memory).value();
  bell.eventFd_ = fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
  if (bell.eventFd_ < 0) return Error("a doorbell without its eventfd");
  return bell;
}

Result<Doorbell> Doorbell::OpenToRing(int memoryFd) {
  Result<SharedMemory> memory = SharedMemory::Map(memoryFd, kDoorbellBytes);
  if (!memory.ok()) return memory.error();
  Doorbell bell;
  bell.memory_ = std::move(memory).value();
  bell.memory_.CloseFd();
  return bell;
}

Doorbell::~Doorbell() {
  Forget();
  if (eventFd_ >= 0) close(eventFd_);
}

void Doorbell::Forget() {
  if (memory_.data() != nullptr) StopKeepingCoreIn(&Words().running);
}

Doorbell::Doorbell(Doorbell&& other) noexcept
    : memory_(std::move(other.memory_)), eventFd_(std::exchange(other.eventFd_, -1)) {}

Doorbell& Doorbell::operator=(Doorbell&& other) noexcept {
  if (this != &other) {
    Forget();
    if (eventFd_ >= 0) close(eventFd_);
    memory_ = std::move(other.memory_);
    eventFd_ = std::exchange(other.eventFd_, -1);
  }
  return *this;
}

void Doorbell::Ring(WakeBy how) {
  KeepCoreTrue();  // the ringer's own word, in its own bell
  if (how == WakeBy::Futex) {
    Shared(Words().bell).fetch_add(1, std::memory_order_release);
    // Every sleeper: the owner may wait for room on one thread and for a frame on another.
    if (Futex(&Words().bell, FUTEX_WAKE, INT32_MAX, nullptr) > 0) {
      // Only from that sleep: an owner that already runs has published its core.
      uint32_t asleep = kAsleepMayMove;
      Shared(Words().running)
          .compare_exchange_strong(asleep, kWaking, std::memory_order_release,
                                   std::memory_order_relaxed);
    }
  } else if (how == WakeBy::Event && eventFd_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(eventFd_, &one, sizeof one);  // a full counter is still readable
    (void)ignored;
  }
}

uint32_t Doorbell::Sequence() const {
  return Shared(Words().bell).load(std::memory_order_acquire);
}

bool Doorbell::Sleep(uint32_t seen, int timeoutMs) {
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  const long result = Futex(&Words().bell, FUTEX_WAIT, seen, timeoutMs < 0 ? nullptr : &timeout);
  return result == 0 || errno != ETIMEDOUT;
}

void Doorbell::DrainEvent() {
  uint64_t count;
  ssize_t ignored = read(eventFd_, &count, sizeof count);
  (void)ignored;
}

void Doorbell::SignalEvent() {
  Ring(WakeBy::Event);
}

void Doorbell::PublishRunning(bool running) {
  uint32_t& word = Words().running;
  if (running) {
    KeepCoreIn(&word);
    return;
  }
  StopKeepingCoreIn(&word);
  Shared(word).store(MayRunOnSeveralCores() ? kAsleepMayMove : 0, std::memory_order_release);
}

PeerRun Doorbell::Run() const {
  return OwnerRun(memory_.data());
}

PeerRun OwnerRun(const uint8_t* bell) {
  // Only loaded: a read-only mapping serves.
  auto& words = *reinterpret_cast<DoorbellWords*>(const_cast<uint8_t*>(bell));
  const uint32_t word = Shared(words.running).load(std::memory_order_acquire);
  if (word == kWaking) return PeerRun::Waking;
  if (word == 0 || word == kAsleepMayMove || word == static_cast<uint32_t>(sched_getcpu() + 1)) {
    return PeerRun::Away;
  }
  return PeerRun::Elsewhere;
}

bool MayRunOnSeveralCores() {
  // Read again now and then, not at every sleep: a system call a sleep is a tenth of a
  // turn on one core, and a pin that changes takes effect soon enough.
  constexpr int64_t kRecheckNs = 50'000'000;
  thread_local int64_t checkedNs = 0;
  thread_local bool several = true;
  const int64_t now = MonotonicNs();
  if (checkedNs == 0 || now - checkedNs >= kRecheckNs) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    several = sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
    checkedNs = now;
  }
  return several;
}

}  // namespace zemra::link
