// The object host of a replay: zemra-objhost started on one image as the kernel starts it
// (host/launch/object_host_start.h), so that the image is sealed as in a run. Its console goes
// nowhere: a replay compares what the object sends, not what it prints.
#pragma once

#include <memory>
#include <string>

#include "host/base/result.h"
#include "host/launch/object_host_start.h"
#include "host/link/channel.h"

namespace zemra::replay {

class ReplayHost {
 public:
  static Result<std::unique_ptr<ReplayHost>> Start(const std::string& imagePath,
                                                   const std::string& objectHostPath);
  ReplayHost(const ReplayHost&) = delete;
  ReplayHost& operator=(const ReplayHost&) = delete;

  link::Channel& channel() { return *host_.channel; }
  // Reaps the process once its channel has ended; its wait status. Until then, or when it is
  // not called, the process is killed with the ReplayHost.
  int Wait();

 private:
  explicit ReplayHost(launch::StartedHost host) : host_(std::move(host)) {}

  launch::StartedHost host_;
};

}  // namespace zemra::replay
