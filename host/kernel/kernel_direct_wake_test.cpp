// The kernel's wait for the end of direct messages (host/link/ends_page.h): only the host that
// ends the last record wakes it, and a wait must neither stall (nobody left to wake it) nor end
// while records are still on their way. Pulse images (test_images/pulse_protocol.h) fan a
// notify out to a few observers and gather their readies, round after round, many times over.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/test_images/pulse_protocol.h"
#include "host/link/busy_page.h"
#include "host/link/ring_channel.h"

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

// The voluntary context switches so far of each object host this process started, in the
// order they were started.
std::vector<long> HostSwitches() {
  std::vector<std::pair<int, long>> hosts;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool host = false;
    int parent = 0;
    long switches = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) host = line.find("zemra-objhost") != std::string::npos;
      std::sscanf(line.c_str(), "PPid: %d", &parent);
      std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &switches);
    }
    if (host && parent == getpid()) hosts.emplace_back(std::stoi(pid), switches);
  }
  std::sort(hosts.begin(), hosts.end());
  std::vector<long> switches;
  for (const auto& [pid, count] : hosts) switches.push_back(count);
  return switches;
}

// While the kernel sends nothing, an idle host and a sender of direct records sleep until
// rung; a receiver of direct records, whose bell its senders hold, looks again now and then
// (host/link/doorbell.h): a sender that holds a wake-up back delays it only that long.
TEST_F(KernelTest, OnlyAHostWhoseBellOthersHoldWakesWhileNothingComes) {
  const OID sender = Load("sender");
  const OID receiver = Load("receiver");
  Load("idle");
  ASSERT_EQ(Word(Do(sender, probe::kSend, receiver, probe::kCommandSelector, 0), 0), kKernelOk);
  kernel->RunUntilIdle();
  const struct {
    const char* host;
    long fewest;
    long most;
  } cases[] = {{"sender", 0, 1}, {"receiver", 3, 1000}, {"idle", 0, 1}};
  const std::vector<long> before = HostSwitches();
  ASSERT_EQ(before.size(), std::size(cases));
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * link::kPeerCheckMs));
  const std::vector<long> after = HostSwitches();
  ASSERT_EQ(after.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const long woken = after[i] - before[i];
    EXPECT_GE(woken, cases[i].fewest) << cases[i].host;
    EXPECT_LE(woken, cases[i].most) << cases[i].host;
  }
}

}  // namespace
}  // namespace zemra::kernel
