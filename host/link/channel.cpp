// What every channel shares: the joined send of a frame in two parts, and a try-receive
// through PollFd, for transports that have nothing better.
#include "host/link/channel.h"

#include <poll.h>

namespace zemra::link {

Channel::Take Channel::TryReceive(std::vector<uint8_t>* frame, int* fd) {
  *fd = -1;
  pollfd ready{PollFd(), POLLIN, 0};
  if (poll(&ready, 1, 0) != 1 || ready.revents == 0) return Take::Nothing;
  return Receive(frame, fd) ? Take::Frame : Take::End;
}

Channel::Take Channel::ReceiveOr(std::vector<uint8_t>* frame, int* fd, AlsoWaitFor& also) {
  *fd = -1;
  if (also.Ready()) return Take::Nothing;
  return Receive(frame, fd) ? Take::Frame : Take::End;
}

bool Channel::SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload, int fd) {
  std::vector<uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return Send(frame, fd);
}

}  // namespace zemra::link
