#include "host/link/ring_handover.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <functional>
#include <vector>

#include "host/link/packet_socket.h"

namespace zemra::link {
namespace {

// Made as the kernel makes an object host's link: the end that travels keeps only its
// socket, and a frame's descriptor still finds its way after the hand-over.
TEST(RingHandoverTest, AHandedOverEndCarriesFramesBothWays) {
  Result<OpenedRingChannel> made = MakeRingChannel(RingWait::Poll);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(SendRingChannelEnd(made->socket, made->peer).ok());
  const int socket = fcntl(made->peer.socket, F_DUPFD_CLOEXEC, 0);
  made->peer.Close();
  Result<RingChannelEnd> received = ReceiveRingChannelEnd(socket);
  ASSERT_TRUE(received.ok()) << received.error().message;
  EXPECT_EQ(received->capacity, kDefaultRingCapacity);
  Channel& kernel = *made->channel;
  auto host = OpenRingChannel(received.value(), RingWait::Futex);
  ASSERT_TRUE(host.ok());
  std::vector<uint8_t> frame;
  int fd = -1;
  const int region = memfd_create("handover-test", MFD_CLOEXEC);
  ASSERT_EQ(write(region, "r", 1), 1);
  ASSERT_TRUE(kernel.Send({1, 2, 3}, region));
  close(region);
  ASSERT_TRUE(host.value()->Receive(&frame, &fd));
  EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(pread(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'r');
  close(fd);
  ASSERT_TRUE(host.value()->Send({4, 5}));
  Channel::Take take = Channel::Take::Nothing;
  for (int tries = 0; tries < 100000 && take == Channel::Take::Nothing; ++tries) {
    take = kernel.TryReceive(&frame, &fd);
  }
  ASSERT_EQ(take, Channel::Take::Frame);
  EXPECT_EQ(frame, (std::vector<uint8_t>{4, 5}));
  host.value().reset();
  for (int tries = 0; tries < 100000 && take != Channel::Take::End; ++tries) {
    take = kernel.TryReceive(&frame, &fd);
  }
  EXPECT_EQ(take, Channel::Take::End);
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The kernel holds one channel per object host and starts every host with its descriptor
// table to copy: a channel keeps its socket, its epoll set, the two eventfds and the memory of
// the peer's bell (which the kernel hands to the peer's direct senders), no more.
TEST(RingHandoverTest, AChannelKeepsOnlyTheDescriptorsItWaitsAndRingsWith) {
  const size_t before = OpenDescriptors();
  Result<OpenedRingChannel> made = MakeRingChannel(RingWait::Poll);
  ASSERT_TRUE(made.ok());
  made->peer.Close();
  EXPECT_EQ(OpenDescriptors(), before + 5);
  made->channel.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

// What a peer may put on the socket instead of a whole end: each is refused, never opened.
TEST(RingHandoverTest, ABrokenHandoverIsRefused) {
  const auto memoryFile = [] { return memfd_create("handover-test", MFD_CLOEXEC); };
  struct Case {
    const char* what;
    std::function<void(int socket)> send;
  };
  const Case cases[] = {
      {"nothing, then the end of the stream", [](int) {}},
      {"five descriptors of six",
       [&](int socket) {
         const uint32_t capacity = kDefaultRingCapacity;
         for (int i = 0; i < 5; ++i) {
           const int fd = memoryFile();
           SendPacket(socket, &capacity, sizeof capacity, fd);
           close(fd);
         }
       }},
      {"a packet without its descriptor",
       [](int socket) {
         const uint32_t capacity = kDefaultRingCapacity;
         SendPacket(socket, &capacity, sizeof capacity, -1);
       }},
      {"a short packet",
       [&](int socket) {
         const uint16_t half = 1;
         const int fd = memoryFile();
         SendPacket(socket, &half, sizeof half, fd);
         close(fd);
       }},
      {"two capacities",
       [&](int socket) {
         for (uint32_t i = 0; i < 6; ++i) {
           const uint32_t capacity = kDefaultRingCapacity << (i == 3 ? 1 : 0);
           const int fd = memoryFile();
           SendPacket(socket, &capacity, sizeof capacity, fd);
           close(fd);
         }
       }},
      {"a capacity no ring has",
       [&](int socket) {
         const uint32_t capacity = 1000;
         for (int i = 0; i < 6; ++i) {
           const int fd = memoryFile();
           SendPacket(socket, &capacity, sizeof capacity, fd);
           close(fd);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    c.send(sockets[0]);
    close(sockets[0]);
    Result<RingChannelEnd> received = ReceiveRingChannelEnd(sockets[1]);  // owns sockets[1]
    EXPECT_FALSE(received.ok());
  }
}

// Well-formed packets around memory that is no ring: the channel refuses to open on it.
TEST(RingHandoverTest, AnEndOfUnsealedMemoryDoesNotOpen) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
  const uint32_t capacity = kDefaultRingCapacity;
  for (int i = 0; i < 6; ++i) {
    const int fd = memfd_create("handover-test", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, capacity * 2), 0);
    SendPacket(sockets[0], &capacity, sizeof capacity, fd);
    close(fd);
  }
  Result<RingChannelEnd> received = ReceiveRingChannelEnd(sockets[1]);
  ASSERT_TRUE(received.ok());
  EXPECT_FALSE(OpenRingChannel(received.value(), RingWait::Futex).ok());
  close(sockets[0]);
}

}  // namespace
}  // namespace zemra::link
