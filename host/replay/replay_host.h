// The object host of a replay: zemra-objhost started on one image as the kernel starts it, with
// the kernel's link (a ring channel), so that the image is sealed as in a run. Its
// console goes nowhere: a replay compares what the object sends, not what it prints.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "host/base/result.h"
#include "host/link/channel.h"

namespace zemra::replay {

class ReplayHost {
 public:
  static Result<std::unique_ptr<ReplayHost>> Start(const std::string& imagePath,
                                                   const std::string& objectHostPath);
  ~ReplayHost();  // kills the process if it still runs
  ReplayHost(const ReplayHost&) = delete;
  ReplayHost& operator=(const ReplayHost&) = delete;

  link::Channel& channel() { return *channel_; }
  // Reaps the process once its channel has ended; its wait status.
  int Wait();

 private:
  ReplayHost(pid_t pid, std::unique_ptr<link::Channel> channel)
      : pid_(pid), channel_(std::move(channel)) {}

  pid_t pid_;
  std::unique_ptr<link::Channel> channel_;
};

}  // namespace zemra::replay
