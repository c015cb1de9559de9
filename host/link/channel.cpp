// Frames over a SOCK_SEQPACKET socket pair: one frame per packet, descriptors as SCM_RIGHTS.
#include "host/link/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra::link {
namespace {

class SocketChannel final : public Channel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { close(fd_); }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  bool Send(const std::vector<uint8_t>& frame, int fd) override {
    if (frame.size() > kMaxFrameBytes) return false;
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    return SendVector(&iov, 1, frame.size(), fd);
  }

 private:
  bool SendVector(iovec* iov, size_t count, size_t total, int fd) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&msg);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
      sent = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(total);
  }

 public:
  bool SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                 int fd) override {
    if (header.size() + payload.size() > kMaxFrameBytes) return false;
    iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
    return SendVector(iov, payload.empty() ? 1 : 2, header.size() + payload.size(), fd);
  }

  bool Receive(std::vector<uint8_t>* frame, int* fd) override {
    *fd = -1;
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header != nullptr;
         header = CMSG_NXTHDR(&msg, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(fd, CMSG_DATA(header), sizeof *fd);
      }
    }
    frame->assign(buffer_.begin(), buffer_.begin() + got);
    return (msg.msg_flags & MSG_TRUNC) == 0;
  }

  int PollFd() const override { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxFrameBytes);
};

}  // namespace

bool Channel::SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload, int fd) {
  std::vector<uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return Send(frame, fd);
}

std::unique_ptr<Channel> MakeSocketChannel(int socketFd) {
  return std::make_unique<SocketChannel>(socketFd);
}

bool MakeSocketPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return false;
  // Only the object host's end survives exec.
  return fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace zemra::link
