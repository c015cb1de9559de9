// Frames over a SOCK_SEQPACKET socket pair: one frame per packet, descriptors as SCM_RIGHTS.
#include "host/link/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/link/packet_socket.h"

namespace zemra::link {
namespace {

class SocketChannel final : public Channel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { close(fd_); }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  bool Send(const std::vector<uint8_t>& frame, int fd) override {
    return frame.size() <= kMaxFrameBytes && SendPacket(fd_, frame.data(), frame.size(), fd);
  }

  bool SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                 int fd) override {
    return header.size() + payload.size() <= kMaxFrameBytes &&
           SendPacketParts(fd_, header.data(), header.size(), payload.data(), payload.size(), fd);
  }

  bool Receive(std::vector<uint8_t>* frame, int* fd) override {
    const ssize_t got = ReceivePacket(fd_, buffer_.data(), buffer_.size(), fd);
    if (got <= 0) return false;
    frame->assign(buffer_.begin(), buffer_.begin() + got);
    return true;
  }

  int PollFd() const override { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxFrameBytes);
};

}  // namespace

Channel::Take Channel::TryReceive(std::vector<uint8_t>* frame, int* fd) {
  *fd = -1;
  pollfd ready{PollFd(), POLLIN, 0};
  if (poll(&ready, 1, 0) != 1 || ready.revents == 0) return Take::Nothing;
  return Receive(frame, fd) ? Take::Frame : Take::End;
}

bool Channel::SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload, int fd) {
  std::vector<uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return Send(frame, fd);
}

std::unique_ptr<Channel> MakeSocketChannel(int socketFd) {
  return std::make_unique<SocketChannel>(socketFd);
}

}  // namespace zemra::link
