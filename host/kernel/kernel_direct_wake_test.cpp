// The kernel's wait for the end of direct messages (host/link/ends_page.h): only the host that
// ends the last record wakes it, and a wait must neither stall (nobody left to wake it) nor end
// while records are still on their way. Pulse images (test_images/pulse_protocol.h) fan a
// notify out to a few observers and gather their readies, round after round, many times over.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/test_images/pulse_protocol.h"
#include "host/link/busy_page.h"
#include "host/link/direct_ring.h"

namespace zemra::kernel {
namespace {

// A wait that stalls never returns, so the bound ends the whole process, with a line.
class LivenessBound {
 public:
  LivenessBound(std::chrono::seconds limit, const char* what)
      : guard_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return over_; })) {
            std::fprintf(stderr, "%s: no end after %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~LivenessBound() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    done_.notify_one();
    guard_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread guard_;
};

// The kernel's mapping of the busy page, found in this process's memory map.
const link::BusyPage* KernelBusyPage() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("zemra-busy") == std::string::npos) continue;
    return reinterpret_cast<const link::BusyPage*>(
        std::stoull(line.substr(0, line.find('-')), nullptr, 16));
  }
  return nullptr;
}

uint32_t Read(const link::BusyPage* page, const uint32_t link::BusyPage::*word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(page->*word)).load();
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  uint32_t index = 0;
  for (uint32_t word : words) WriteWord(bytes.data(), index++, word);
  return bytes;
}

// Each wait ends once every record of its rounds has ended, and never before: the ended word
// has moved by exactly the notifies and readies of the rounds, and nothing is left unfinished.
TEST_F(KernelTest, EveryWaitForTheEndOfAFanOutOfDirectMessagesEndsWhenTheyHave) {
  constexpr uint32_t kObservers = 24;
  constexpr uint32_t kRounds = 40;
  constexpr int kWaits = 300;
  Start(Options());
  const std::optional<OID> subject = kernel->Load({ZEMRA_PULSE_IMAGE, "subject", false});
  ASSERT_TRUE(subject);
  std::vector<uint8_t> setUp = Words({pulse::kPulseSetUp, kObservers});
  for (uint32_t i = 0; i < kObservers; ++i) {
    const std::optional<OID> observer =
        kernel->Load({ZEMRA_PULSE_IMAGE, "observer" + std::to_string(i), false});
    ASSERT_TRUE(observer);
    setUp.resize(setUp.size() + 4);
    WriteWord(setUp.data(), 2 + i, *observer);
  }
  const CallResult answer = kernel->CallObject(*subject, pulse::kCommandSelector, setUp, 4);
  ASSERT_EQ(answer.result, kKernelOk);
  ASSERT_EQ(Word(answer, 0), 0);
  const LivenessBound bound(std::chrono::seconds(120), "a wait for the end of direct messages");
  // The first round opens the rings on the kernel's road; every later message is direct.
  ASSERT_EQ(kernel->Post(*subject, pulse::kCommandSelector, Words({pulse::kPulseStart, 2})),
            kKernelOk);
  kernel->RunUntilIdle();
  const link::BusyPage* busy = KernelBusyPage();
  ASSERT_NE(busy, nullptr);
  for (int wait = 0; wait < kWaits; ++wait) {
    const uint32_t endedBefore = Read(busy, &link::BusyPage::ended);
    ASSERT_EQ(kernel->Post(*subject, pulse::kCommandSelector, Words({pulse::kPulseStart, kRounds})),
              kKernelOk);
    kernel->RunUntilIdle();
    ASSERT_EQ(Read(busy, &link::BusyPage::ended) - endedBefore, 2 * kRounds * kObservers)
        << "wait " << wait;
    ASSERT_EQ(Read(busy, &link::BusyPage::unfinished), 0u) << "wait " << wait;
  }
}

// The same for a burst of Sends from one object to another, whose receiver takes record after
// record and counts their ends together: each wait ends once all of them have ended.
TEST_F(KernelTest, EveryWaitForTheEndOfABurstOfDirectSendsEndsWhenTheyHave) {
  // More than the receiver counts at once, not a multiple of it, and few enough that the ring
  // takes them whole (none goes by the kernel's road, which the page does not count).
  constexpr uint32_t kSends = 700;
  static_assert(kSends * (8 + sizeof(link::DirectRecordHeader) + sizeof(probe::CommandHeader)) <
                link::kDirectRingCapacity);
  constexpr int kWaits = 200;
  Start(Options());
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  const std::vector<uint8_t> note = Command(probe::kNoReply);
  const LivenessBound bound(std::chrono::seconds(120), "a wait for the end of direct Sends");
  // The first Send opens the ring on the kernel's road.
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, note), 0), kKernelOk);
  kernel->RunUntilIdle();
  const link::BusyPage* busy = KernelBusyPage();
  ASSERT_NE(busy, nullptr);
  for (int wait = 0; wait < kWaits; ++wait) {
    const uint32_t endedBefore = Read(busy, &link::BusyPage::ended);
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, kSends, 0, note), 0), kKernelOk);
    kernel->RunUntilIdle();
    ASSERT_EQ(Read(busy, &link::BusyPage::ended) - endedBefore, kSends) << "wait " << wait;
    ASSERT_EQ(Read(busy, &link::BusyPage::unfinished), 0u) << "wait " << wait;
  }
}

}  // namespace
}  // namespace zemra::kernel
