/*
 * Drives both ends of a ring channel, first inside one process and then with the second end in a
 * forked child. Frames hold their number in the first four bytes and a pattern derived from it
 * after that, so a receiver can tell a lost, reordered or damaged frame. Several tests run once
 * per entry of kWaits. In the forked tests the child reports through its exit code, and the parent
 * must first end whatever the child still waits for.
 */
#include "host/link/ring_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/link/frames.h"
#include "host/link/memory_channel.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring_layout.h"

namespace zemra::link {
namespace {

// Sizes below 4 become 4, so that the number fits. Frame(2, 6) is filled with 62 to 67, then the
// number 2 overwrites the first four bytes, leaving 66 and 67 at the end; the pattern wraps modulo
// 256.
std::vector<uint8_t> Frame(uint32_t number, size_t size) {
  std::vector<uint8_t> frame(size < 4 ? 4 : size);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(number * 31 + i);
  std::memcpy(frame.data(), &number, 4);
  return frame;
}

// A frame too short for a number gives 0, the same as frame 0.
uint32_t Number(const std::vector<uint8_t>& frame) {
  uint32_t number = 0;
  if (frame.size() >= 4) std::memcpy(&number, frame.data(), 4);
  return number;
}

// A memory file with `text` in it, as a region travels with a frame.
int FileWith(const std::string& text) {
  // The write leaves the file offset at the end of the text, and a descriptor passed over a socket
  // shares that offset, so TextOf has to read by position.
  const int fd = memfd_create("ring-channel-test", MFD_CLOEXEC);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  return fd;
}

// An empty or unreadable file gives an empty string; text beyond 64 bytes is cut off.
std::string TextOf(int fd) {
  char buffer[64] = {};
  const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Both ends opened in this process. If the ends cannot be made, both pointers stay null. The
// descriptors in `ends` are closed when the constructor returns; the channels live on with their
// own copies.
struct Pair {
  explicit Pair(RingWait firstWait, RingWait secondWait, uint32_t capacity = kDefaultRingCapacity) {
    auto ends = MakeRingChannelEnds(capacity);
    if (!ends.ok()) return;
    first = OpenRingChannel(ends->first, firstWait).value();
    second = OpenRingChannel(ends->second, secondWait).value();
  }
  std::unique_ptr<Channel> first;
  std::unique_ptr<Channel> second;
};

const RingWait kWaits[] = {RingWait::Futex, RingWait::Poll};

TEST(RingChannel, FramesAndTheirDescriptorsArriveInOrderBothWays) {
  for (RingWait wait : kWaits) {
    Pair pair(wait, RingWait::Futex);
    ASSERT_NE(pair.first, nullptr);
    const int file = FileWith("region bytes");
    const std::vector<size_t> sizes = {0, 1, 40, 4096, kMaxFrameBytes};
    // One thread sends all five frames each way before it receives any, so the five must fit a
    // ring together, or Send would block with nobody left to read.
    for (uint32_t n = 0; n < sizes.size(); ++n) {
      ASSERT_TRUE(pair.first->Send(Frame(n, sizes[n]), n == 2 ? file : -1));
      ASSERT_TRUE(pair.second->Send(Frame(n + 100, sizes[n]), -1));
    }
    for (uint32_t n = 0; n < sizes.size(); ++n) {
      std::vector<uint8_t> frame;
      int fd = -1;
      ASSERT_TRUE(pair.second->Receive(&frame, &fd));
      EXPECT_EQ(Frame(n, sizes[n]), frame);
      // Only frame 2 was sent with a descriptor; the others must come without one, which shows
      // that it stays tied to its own frame. The receiver closes the descriptor it was given.
      if (n == 2) {
        EXPECT_EQ("region bytes", TextOf(fd));
        close(fd);
      } else {
        EXPECT_EQ(-1, fd);
      }
      ASSERT_TRUE(pair.first->Receive(&frame, &fd));
      EXPECT_EQ(Frame(n + 100, sizes[n]), frame);
    }
    EXPECT_FALSE(pair.first->Send(std::vector<uint8_t>(kMaxFrameBytes + 1), -1));
    close(file);
  }
}

TEST(RingChannel, PollFdIsReadableExactlyWhileAFrameWaits) {
  Pair pair(RingWait::Poll, RingWait::Futex);
  ASSERT_NE(pair.first, nullptr);
  EXPECT_EQ(-1, pair.second->PollFd());
  EXPECT_FALSE(Readable(*pair.first));
  ASSERT_TRUE(pair.second->Send(Frame(1, 8), -1));
  ASSERT_TRUE(pair.second->Send(Frame(2, 8), -1));
  std::vector<uint8_t> frame;
  int fd;
  // With two frames waiting, taking the first must leave PollFd readable for the second.
  for (uint32_t n : {1u, 2u}) {
    EXPECT_TRUE(Readable(*pair.first)) << n;
    ASSERT_EQ(Channel::Take::Frame, pair.first->TryReceive(&frame, &fd));
    EXPECT_EQ(n, Number(frame));
  }
  // Checked before any TryReceive has come back with Nothing: taking the last frame must be enough
  // to make PollFd unreadable.
  EXPECT_FALSE(Readable(*pair.first));
  EXPECT_EQ(Channel::Take::Nothing, pair.first->TryReceive(&frame, &fd));
  ASSERT_TRUE(pair.second->Send(Frame(3, 8), -1));
  EXPECT_TRUE(Readable(*pair.first));
  ASSERT_EQ(Channel::Take::Frame, pair.first->TryReceive(&frame, &fd));
  EXPECT_FALSE(Readable(*pair.first));
  pair.second.reset();
  EXPECT_TRUE(Readable(*pair.first));
  EXPECT_EQ(Channel::Take::End, pair.first->TryReceive(&frame, &fd));
}

// A receiver that goes on with work of its own while MayHoldFrame says no frame waits must
// never miss one: it says so from the moment a frame is in, until it is taken, and once the
// peer has closed (the end waits to be taken too).
TEST(RingChannel, MayHoldFrameFromTheFrameInUntilItIsTakenAndAtTheEnd) {
  for (RingWait wait : kWaits) {
    Pair pair(RingWait::Futex, wait);
    ASSERT_NE(pair.first, nullptr);
    EXPECT_FALSE(pair.second->MayHoldFrame());
    ASSERT_TRUE(pair.first->Send(Frame(1, 40), -1));
    EXPECT_TRUE(pair.second->MayHoldFrame());
    std::vector<uint8_t> frame;
    int fd = -1;
    ASSERT_TRUE(pair.second->Receive(&frame, &fd));
    EXPECT_FALSE(pair.second->MayHoldFrame());
    pair.first.reset();
    EXPECT_TRUE(pair.second->MayHoldFrame());
  }
}

TEST(RingChannel, ASignalWithNothingInTheRingDoesNotBlockTryReceive) {
  auto ends = MakeRingChannelEnds();
  ASSERT_TRUE(ends.ok());
  auto kernelEnd = OpenRingChannel(ends->first, RingWait::Poll).value();
  const uint64_t one = 1;
  // The second end's peerEvent is the first end's own eventfd, and a write to an eventfd needs a
  // whole 8-byte integer.
  ASSERT_EQ(8, write(ends->second.peerEvent, &one, sizeof one));  // as a hostile peer may
  EXPECT_TRUE(Readable(*kernelEnd));
  std::vector<uint8_t> frame;
  int fd;
  EXPECT_EQ(Channel::Take::Nothing, kernelEnd->TryReceive(&frame, &fd));
  // TryReceive has to consume the stray signal; if it stayed, a polling loop would wake again and
  // again for nothing.
  EXPECT_FALSE(Readable(*kernelEnd));
}

// A loop that looks at the ring for a while instead of waiting on PollFd (the kernel's, for
// the host that holds the turn): the peer's frame meanwhile does not make PollFd readable, a
// frame so seen is taken, and PollFd is exact again after, whether the look took a frame or
// gave up.
TEST(RingChannel, AFrameLookedForIsTakenUnsignalledAndPollFdIsExactAfter) {
  struct Case {
    const char* what;
    bool sentWhileLooking;
    bool takenByTheLook;
  } cases[] = {
      {"a frame that came while looking, taken by the look", true, true},
      {"a frame that came while looking, the look gave up", true, false},
      {"nothing came while looking", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(RingWait::Poll, RingWait::Futex);
    ASSERT_NE(pair.first, nullptr);
    std::vector<uint8_t> frame;
    int fd = -1;
    ASSERT_EQ(Channel::Take::Nothing, pair.first->TryReceive(&frame, &fd));  // armed
    // Until TakeLooked or WillPoll ends the look, a frame shows through MayHoldFrame alone and
    // PollFd stays quiet.
    pair.first->WillLook();
    if (c.sentWhileLooking) {
      ASSERT_TRUE(pair.second->Send(Frame(1, 24), -1));
    }
    EXPECT_FALSE(Readable(*pair.first));
    EXPECT_EQ(c.sentWhileLooking, pair.first->MayHoldFrame());
    if (c.takenByTheLook) {
      ASSERT_EQ(Channel::Take::Frame, pair.first->TakeLooked(&frame, &fd));
      EXPECT_EQ(1u, Number(frame));
    } else {
      pair.first->WillPoll();
    }
    // Only the second case leaves a frame behind. It came unsignalled, so WillPoll must notice it
    // and make PollFd readable, or a loop would sleep with a frame waiting.
    const bool waits = c.sentWhileLooking && !c.takenByTheLook;
    EXPECT_EQ(waits, Readable(*pair.first));
    // Emptied here, so that the frame taken last is number 2 and not the leftover 1.
    if (waits) {
      ASSERT_EQ(Channel::Take::Frame, pair.first->TryReceive(&frame, &fd));
    }
    EXPECT_FALSE(Readable(*pair.first));
    ASSERT_TRUE(pair.second->Send(Frame(2, 24), -1));  // armed again: it signals
    EXPECT_TRUE(Readable(*pair.first));
    ASSERT_EQ(Channel::Take::Frame, pair.first->TryReceive(&frame, &fd));
    EXPECT_EQ(2u, Number(frame));
  }
}

TEST(RingChannel, ClosedEndEndsThePeersReceiveAndSendAfterWhatWasSent) {
  for (RingWait wait : kWaits) {
    Pair pair(wait, RingWait::Futex);
    ASSERT_TRUE(pair.second->Send(Frame(9, 16), -1));
    pair.second.reset();
    if (wait == RingWait::Poll) {
      EXPECT_TRUE(Readable(*pair.first));
    }
    std::vector<uint8_t> frame;
    int fd;
    // What was sent before the close is still delivered; the end shows on the next take and then
    // holds for Receive, TryReceive and Send alike.
    ASSERT_TRUE(pair.first->Receive(&frame, &fd));
    EXPECT_EQ(9u, Number(frame));
    EXPECT_FALSE(pair.first->Receive(&frame, &fd));
    EXPECT_EQ(Channel::Take::End, pair.first->TryReceive(&frame, &fd));
    EXPECT_FALSE(pair.first->Send(Frame(1, 8), -1));
  }
}

TEST(RingChannel, ScribbledRingEndsTheChannelWithoutACrash) {
  struct Scribble {
    const char* name;
    uint64_t head;
    RingRecordHeader record;
  };
  // The first head is 2^40 in a ring of 4096 bytes; the second publishes 16 bytes while its record
  // claims 4000. The last two keep a plausible length of 8, so that only the second header field
  // is wrong.
  const Scribble scribbles[] = {
      {"head past the ring", uint64_t{1} << 40, {8, 0}},
      {"record longer than published", 16, {4000, 0}},
      {"record says a descriptor waits, none does", 16, {8, 1}},
      {"unknown tag", 16, {8, 9}},
  };
  for (const Scribble& s : scribbles) {
    auto ends = MakeRingChannelEnds(4096);
    ASSERT_TRUE(ends.ok());
    auto reader = OpenRingChannel(ends->first, RingWait::Futex).value();
    // The writer's end, mapped by hand as a hostile peer would.
    auto ring = SharedMemory::Map(ends->second.outRing, kRingControlBytes + 4096);
    ASSERT_TRUE(ring.ok());
    // The second end's outRing is the memory the first end reads as its inRing, and the first
    // record lies directly after the control block.
    std::memcpy(ring->data() + kRingControlBytes, &s.record, sizeof s.record);
    std::memcpy(ring->data() + offsetof(RingControl, head), &s.head, sizeof s.head);
    std::vector<uint8_t> frame;
    int fd;
    EXPECT_FALSE(reader->Receive(&frame, &fd)) << s.name;
    // fd starts uninitialised, so Receive itself must have set it to -1 on failure.
    EXPECT_EQ(-1, fd) << s.name;
  }
}

TEST(RingChannel, OpenRefusesMemoryThatIsNotSealedOrOfAnotherSize) {
  auto ends = MakeRingChannelEnds(4096);
  ASSERT_TRUE(ends.ok());
  // The memory was made for 4096 bytes, so 8192 does not match its size; 100, tried next, is not
  // even a power of two.
  ends->first.capacity = 8192;
  EXPECT_FALSE(OpenRingChannel(ends->first, RingWait::Futex).ok());
  ends->first.capacity = 100;
  EXPECT_FALSE(OpenRingChannel(ends->first, RingWait::Futex).ok());
  ends->first.capacity = 4096;
  // The size is right, so that only the missing seals can be the reason for the refusal. Once in
  // inRing the descriptor belongs to the end, which closes it; the old one is closed by hand
  // first.
  const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(0, ftruncate(unsealed, kRingControlBytes + 4096));
  close(ends->first.inRing);
  ends->first.inRing = unsealed;
  EXPECT_FALSE(OpenRingChannel(ends->first, RingWait::Futex).ok());
}

// The second end in a child process; the child's exit code says what it saw (0: all well).
template <typename ChildWork>
pid_t Fork(std::pair<RingChannelEnd, RingChannelEnd>& ends, RingWait childWait, ChildWork work) {
  const pid_t child = fork();
  if (child == 0) {
    // The child inherits both ends; a copy of the first kept here would hold its socket open after
    // the parent closed it.
    ends.first.Close();
    auto channel = OpenRingChannel(ends.second, childWait);
    // _exit skips the destructors and exit handlers that the child inherited from the test
    // program. 100 means that the end did not open.
    _exit(channel.ok() ? work(*channel.value()) : 100);
  }
  ends.second.Close();  // so that only the child's end stands for the child
  return child;
}

// Blocks until the child ends. A death by signal gives 128 plus the signal, so SIGKILL (9) gives
// 137; -1 means that waitpid failed.
int ExitCode(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RingChannelAcrossProcesses, EchoedFramesAndDescriptorsComeBackWhole) {
  for (RingWait wait : kWaits) {
    auto ends = MakeRingChannelEnds();
    ASSERT_TRUE(ends.ok());
    const pid_t child = Fork(ends.value(), RingWait::Futex, [](Channel& channel) {
      std::vector<uint8_t> frame;
      int fd;
      // Receive turns false once the parent's channel is gone, the expected way out; a failed echo
      // exits with 1.
      while (channel.Receive(&frame, &fd)) {
        if (!channel.Send(frame, fd)) return 1;
        if (fd >= 0) close(fd);
      }
      return 0;
    });
    auto channel = OpenRingChannel(ends->first, wait).value();
    const int file = FileWith("passed along");
    // Each echo is awaited before the next frame goes out. Frames 0, 100, up to 1900 have the
    // largest size; frames 7, 507, 1007 and 1507 carry the descriptor.
    for (uint32_t n = 0; n < 2000; ++n) {
      const size_t size = n % 100 == 0 ? kMaxFrameBytes : n % 300;
      ASSERT_TRUE(channel->Send(Frame(n, size), n % 500 == 7 ? file : -1));
      std::vector<uint8_t> frame;
      int fd = -1;
      ASSERT_TRUE(channel->Receive(&frame, &fd));
      ASSERT_EQ(Frame(n, size), frame);
      if (n % 500 == 7) {
        EXPECT_EQ("passed along", TextOf(fd));
        close(fd);
      }
    }
    close(file);
    // ends->first is still open here, so destroying the channel must by itself tell the child to
    // stop; otherwise ExitCode would wait forever.
    channel.reset();
    EXPECT_EQ(0, ExitCode(child));
  }
}

TEST(RingChannelAcrossProcesses, ReaderLearnsThatTheWriterDied) {
  for (RingWait wait : kWaits) {
    auto ends = MakeRingChannelEnds();
    ASSERT_TRUE(ends.ok());
    const pid_t child = Fork(ends.value(), RingWait::Futex, [](Channel& channel) {
      channel.Send(Frame(1, 40), -1);
      raise(SIGKILL);  // no destructor, no close: only the socket tells
      return 0;
    });
    auto channel = OpenRingChannel(ends->first, wait).value();
    std::vector<uint8_t> frame;
    int fd;
    // The frame lies in shared memory and outlives its writer, so it must arrive before the end
    // does.
    ASSERT_TRUE(channel->Receive(&frame, &fd));
    EXPECT_EQ(1u, Number(frame));
    EXPECT_FALSE(channel->Receive(&frame, &fd));
    EXPECT_EQ(128 + SIGKILL, ExitCode(child));
  }
}

TEST(RingChannelAcrossProcesses, WriterBlockedOnAFullRingLearnsThatTheReaderDied) {
  auto ends = MakeRingChannelEnds(4096);
  ASSERT_TRUE(ends.ok());
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // The child opens its end but never reads from it; it waits on the pipe for the word to die.
  const pid_t child = Fork(ends.value(), RingWait::Futex, [&](Channel&) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) return 1;
    raise(SIGKILL);
    return 0;
  });
  close(ready[0]);
  auto channel = OpenRingChannel(ends->first, RingWait::Futex).value();
  int sent = 0;
  // The byte goes out after 30 frames, before the ring is full, because a blocked Send could not
  // return to write it. Later sends fill the ring, and the loop ends when Send sees that the
  // reader died.
  while (channel->Send(Frame(static_cast<uint32_t>(sent), 100), -1)) {
    if (++sent == 30) {
      ASSERT_EQ(1, write(ready[1], "k", 1));  // the ring holds about 36
    }
  }
  EXPECT_GE(sent, 30);
  close(ready[1]);
  EXPECT_EQ(128 + SIGKILL, ExitCode(child));
}

TEST(RingChannelAcrossProcesses, FastWriterWaitsForASlowReaderAndLosesNothing) {
  for (RingWait wait : kWaits) {
    auto ends = MakeRingChannelEnds(4096);
    ASSERT_TRUE(ends.ok());
    constexpr uint32_t kFrames = 20000;
    const pid_t child = Fork(ends.value(), wait, [](Channel& channel) {
      std::vector<uint8_t> frame;
      int fd;
      // Sizes run from 0 to 199 (below 4 becomes 4), so records meet the end of the ring at
      // varying places. The 2 ms pause at every 1000th frame gives the writer time to fill the
      // ring and block.
      for (uint32_t n = 0; n < kFrames; ++n) {
        if (!channel.Receive(&frame, &fd)) return 1;
        if (frame != Frame(n, n % 200)) return 2;
        if (n % 1000 == 0) usleep(2000);
      }
      // Sent only after every frame compared equal, so its arrival tells the parent that nothing
      // was lost.
      return channel.Send(Frame(kFrames, 4), -1) ? 0 : 3;
    });
    auto channel = OpenRingChannel(ends->first, RingWait::Futex).value();
    for (uint32_t n = 0; n < kFrames; ++n) ASSERT_TRUE(channel->Send(Frame(n, n % 200), -1));
    std::vector<uint8_t> frame;
    int fd;
    ASSERT_TRUE(channel->Receive(&frame, &fd));
    EXPECT_EQ(kFrames, Number(frame));
    EXPECT_EQ(0, ExitCode(child));
  }
}

TEST(RingChannelAcrossProcesses, SendAndReceiveOnTwoThreadsBothBlockAndBothGoOn) {
  auto ends = MakeRingChannelEnds(4096);
  ASSERT_TRUE(ends.ok());
  const pid_t child = Fork(ends.value(), RingWait::Futex, [](Channel& channel) {
    std::vector<uint8_t> frame;
    int fd;
    while (channel.Receive(&frame, &fd)) {
      if (!channel.Send(frame, -1)) return 1;
    }
    return 0;
  });
  auto channel = OpenRingChannel(ends->first, RingWait::Futex).value();
  constexpr uint32_t kFrames = 20000;
  // 20000 frames of 100 bytes far exceed both rings. If one thread sent them all before receiving,
  // the echo ring would fill, the child would block in Send and stop reading, and this side would
  // block too.
  std::thread sender([&] {
    for (uint32_t n = 0; n < kFrames; ++n) {
      if (!channel->Send(Frame(n, 100), -1)) return;
    }
  });
  // Counts the echoes and is also the number expected next, so a missing or reordered frame stops
  // the loop short of kFrames.
  uint32_t echoed = 0;
  std::vector<uint8_t> frame;
  int fd;
  while (echoed < kFrames && channel->Receive(&frame, &fd) && Number(frame) == echoed) ++echoed;
  sender.join();
  EXPECT_EQ(kFrames, echoed);
  channel.reset();
  EXPECT_EQ(0, ExitCode(child));
}

}  // namespace
}  // namespace zemra::link
