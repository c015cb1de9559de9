// The kernel's set-up and its public face: making the loop's resources, starting an object
// host for an image, and the API of kernel.h.
#include "host/kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include "host/base/program_dir.h"
#include "host/kernel/kernel_impl.h"
#include "runtime/kernel_abi.h"

namespace zemra::kernel {

namespace {

// The kernel's own list of what each of the platform's objects may do. An image that zemra
// boots as a system object gets its row (and host services when it has none); every other
// image gets nothing, whatever it is called.
link::Rights SystemRights(const std::string& name) {
  struct Row {
    const char* name;
    link::Rights rights;
  };
  static constexpr Row kRows[] = {
      {"OServiceManager", link::kRightHostServices},
      {"OVirtualRobot", link::kRightHostServices},
      {"OPowerManager", link::kRightHostServices},
      {"OSystemLogger", link::kRightHostServices},
      {"FileSystemManager", link::kRightHostServices | link::kRightGrantedBuffers |
                                link::kRightSharedLifecycleSelectors},
      {"OObjectManager", link::kRightHostServices},
  };
  for (const Row& row : kRows) {
    if (name == row.name) return row.rights;
  }
  return link::kRightHostServices;
}

// Every region is a descriptor the kernel holds: take all the system lets this process have.
uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace

Kernel::Impl::Impl(KernelOptions options) : options_(std::move(options)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  WatchFd(stopFd_, kKernelOID, Source::Stop);
  if (!options_.console) {
    options_.console = [](const std::string& line) { std::cout << line << std::endl; };
  }
  if (!options_.report) {
    options_.report = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  CoreOptions core;
  core.virtualTime = options_.virtualTime;
  core.directRoad = options_.directRoad;
  core.report = options_.report;
  core.views = options_.views;
  core.sinks = options_.sinks;
  core.consoleInput = options_.consoleInput;
  core.instantMessageLimit = options_.instantMessageLimit;
  core.regionsPerObject = RegionsPerObjectFor(RaiseDescriptorLimit());
  core.faults = options_.faults;
  core.endObject = [this](OID oid) {
    auto it = processes_.find(oid);
    if (it == processes_.end() || it->second.ended) return;
    it->second.ended = true;
    // One reaped already, whose link is drained, has no pid to kill: it may be another's now.
    if (it->second.pid > 0) kill(it->second.pid, SIGKILL);
  };
  std::string traceProblem;
  if (!options_.traceFile.empty()) {
    Result<std::unique_ptr<TraceSink>> opened = TraceSink::Open(options_.traceFile);
    if (opened.ok()) {
      trace_ = std::move(opened).value();
      core.sinks.push_back(trace_.get());
    } else {
      traceProblem = "zemra: cannot write the trace file " + options_.traceFile;
    }
  }
  core_ = std::make_unique<Core>(std::move(core));
  core_->away().SetSettler([this](std::chrono::steady_clock::duration away) { ForgiveAway(away); });
  if (options_.virtualTime && options_.rate > 0) pacer_.emplace(options_.rate);
  if (!traceProblem.empty()) core_->Report(traceProblem);
}

Kernel::Impl::~Impl() {
  for (auto& [oid, process] : processes_) {
    if (process.pid > 0) {
      kill(process.pid, SIGKILL);
      waitpid(process.pid, nullptr, 0);
    }
    if (process.pidFd >= 0) close(process.pidFd);
    if (process.outFd >= 0) close(process.outFd);
  }
  core_.reset();
  if (trace_ != nullptr) (void)trace_->Close();
  close(stopFd_);
  close(epollFd_);
}

std::string Kernel::Impl::ObjectName(const ImageSpec& image) {
  return image.name.empty() ? std::filesystem::path(image.path).stem().string() : image.name;
}

bool Kernel::Impl::Loadable(const ImageSpec& image, bool report) {
  const std::string name = ObjectName(image);
  if (core_->Find(name)) {
    if (report) core_->Report("zemra: an object named " + Quoted(name) + " is already loaded");
    return false;
  }
  if (access(image.path.c_str(), R_OK) != 0) {
    if (report) core_->Report("zemra: cannot read the image " + image.path);
    return false;
  }
  return true;
}

HostLaunch Kernel::Impl::LaunchFor(const ImageSpec& image) const {
  HostLaunch launch;
  launch.objectHost = options_.objectHostPath;
  launch.heldFd = image.heldFd;
  // A system object's host keeps the host access that object serves (host/objhost/sandbox.h).
  if (image.system) launch.arguments = {"--system", ObjectName(image)};
  launch.arguments.push_back(std::filesystem::absolute(image.path).string());
  return launch;
}

// The core learns of an object in its turn, so that OIDs, names and what is said of a host
// that could not be started come in load order, however far ahead the hosts were started.
std::optional<OID> Kernel::Impl::Adopt(const ImageSpec& image, Result<StartedHost> started) {
  if (!started.ok()) {
    core_->Report("zemra: " + started.error().message);
    return std::nullopt;
  }
  StartedHost& host = started.value();
  const std::string name = ObjectName(image);
  ProcessRecord process;
  process.pid = std::exchange(host.pid, -1);
  process.pidFd = std::exchange(host.pidFd, -1);
  process.outFd = std::exchange(host.outFd, -1);
  process.channel = std::move(host.channel);
  const link::Rights rights = image.system ? SystemRights(name) : link::kRightNone;
  const OID oid = core_->Add(name, image.system, rights, MakeChannelLink(process.channel.get()));
  process.console = std::make_unique<ConsoleRouter>(
      name, options_.logDir, [this](const std::string& who, const std::string& text) {
        options_.console(who + ": " + text);
        core_->Publish({core_->NowNs(), view::ConsoleLine{who, text}});
      });
  processes_[oid] = std::move(process);
  if (trace_ != nullptr) trace_->NameObject(oid, name);
  return oid;
}

std::optional<OID> Kernel::Impl::AwaitStartup(OID oid) {
  Watch(oid, processes_.at(oid));
  lookBeforeSleep_ = true;
  RunUntil([this, oid] {
    const CoreObject* object = core_->Get(oid);
    return object == nullptr || object->phase != ObjectPhase::Loading;
  });
  lookBeforeSleep_ = false;
  if (core_->Get(oid) == nullptr) return std::nullopt;
  const std::string name(core_->NameOf(oid));
  core_->Publish({core_->NowNs(), view::ObjectState{name, view::ObjectState::Kind::Loaded}});
  return oid;
}

std::optional<OID> Kernel::Impl::Load(const ImageSpec& image) {
  if (!Loadable(image, true)) return std::nullopt;
  const std::optional<OID> oid = Adopt(image, starter_.Take(starter_.Queue(LaunchFor(image))));
  return oid ? AwaitStartup(*oid) : std::nullopt;
}

// In runs: every image of a run is queued to the starter at once, and each is run to
// FinishStartup in turn as soon as its host is there, while the starter makes the next ones;
// its descriptors are watched only from its turn on, so that whatever it says or asks comes
// after everything of the images before it. An image that cannot be queued ahead (a name
// taken, a file unreadable) ends the run and is loaded by Load() in its turn, so that its
// line, and the OIDs, come in load order. A system object that does not load stops the rest:
// the hosts started for them are ended unheard.
std::vector<std::optional<OID>> Kernel::Impl::LoadAll(const std::vector<ImageSpec>& images) {
  std::vector<std::optional<OID>> loaded;
  size_t next = 0;
  while (next < images.size()) {
    std::vector<uint64_t> tickets;
    std::vector<std::string> names;
    for (size_t i = next; i < images.size(); ++i) {
      const std::string name = ObjectName(images[i]);
      const bool twice = std::find(names.begin(), names.end(), name) != names.end();
      if (twice || !Loadable(images[i], false)) break;
      names.push_back(name);
      tickets.push_back(starter_.Queue(LaunchFor(images[i])));
    }
    if (tickets.empty()) {
      const ImageSpec& image = images[next++];
      loaded.push_back(Load(image));
      if (!loaded.back() && image.system) return loaded;
      continue;
    }
    for (size_t k = 0; k < tickets.size(); ++k) {
      const ImageSpec& image = images[next++];
      const std::optional<OID> oid = Adopt(image, starter_.Take(tickets[k]));
      loaded.push_back(oid ? AwaitStartup(*oid) : std::nullopt);
      if (loaded.back() || !image.system) continue;
      starter_.CancelQueued();
      for (size_t later = k + 1; later < tickets.size(); ++later) {
        (void)starter_.Take(tickets[later]);  // a host taken and dropped is killed and reaped
      }
      return loaded;
    }
  }
  return loaded;
}

Kernel::Kernel(KernelOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Kernel::~Kernel() = default;

std::optional<OID> Kernel::Load(const ImageSpec& image) {
  return impl_->Load(image);
}

std::vector<std::optional<OID>> Kernel::LoadAll(const std::vector<ImageSpec>& images) {
  return impl_->LoadAll(images);
}

int Kernel::Run(const RunSettings& settings) {
  Core& core = *impl_->core_;
  core.Publish({core.NowNs(), view::RunStatus{view::RunStatus::Kind::Booted, "booted"}});
  impl_->InitializeAll();
  impl_->StartAll();
  impl_->RunFor(settings.durationNs.value_or(UINT64_MAX));
  impl_->StopAll();
  impl_->DestroyAll();
  impl_->UnloadAll();
  core.DrainTaps();
  core.FlushViews();
  for (view::ViewSink* sink : impl_->options_.views) sink->Finish(core.NowNs());
  return core.Failed() ? 1 : 0;
}

bool Kernel::InitializeAll() {
  return impl_->InitializeAll();
}
bool Kernel::StartAll() {
  return impl_->StartAll();
}
void Kernel::RunFor(uint64_t durationNs) {
  impl_->RunFor(durationNs);
}
bool Kernel::StopAll() {
  return impl_->StopAll();
}
bool Kernel::DestroyAll() {
  return impl_->DestroyAll();
}
void Kernel::UnloadAll() {
  impl_->UnloadAll();
}
Status Kernel::CloseTrace() {
  return impl_->trace_ != nullptr ? impl_->trace_->Close() : Status();
}

CallResult Kernel::CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                              uint32_t replyCapacity) {
  return impl_->CallObject(target, selector, message, replyCapacity);
}

int32_t Kernel::Post(OID target, int32_t selector, const std::vector<uint8_t>& message) {
  return impl_->core_->Post(target, selector, message);
}

void Kernel::RunUntilIdle() {
  impl_->RunUntilIdle();
}
void Kernel::RunUntilEnded(OID oid) {
  impl_->RunUntilEnded(oid);
}
void Kernel::RequestStop() {
  impl_->RequestStop();
}
std::optional<OID> Kernel::Find(const std::string& name) const {
  return impl_->core_->Find(name);
}
bool Kernel::Alive(OID oid) const {
  return impl_->core_->Get(oid) != nullptr;
}

int Kernel::Pid(OID oid) const {
  auto it = impl_->processes_.find(oid);
  return it == impl_->processes_.end() ? -1 : it->second.pid;
}

uint32_t Kernel::FramesHeard(OID oid) const {
  const CoreObject* object = impl_->core_->Get(oid);
  return object == nullptr ? 0 : object->framesTaken;
}

const std::vector<RecordEntry>& Kernel::Record() const {
  return impl_->core_->Record();
}
const std::vector<std::string>& Kernel::Problems() const {
  return impl_->core_->Problems();
}
const std::vector<LifecycleReply>& Kernel::LifecycleReplies() const {
  return impl_->lifecycle_;
}
uint64_t Kernel::NowNs() const {
  return impl_->core_->NowNs();
}
size_t Kernel::LiveRegions() const {
  return impl_->core_->LiveRegions();
}
std::vector<OID> Kernel::Objects() const {
  std::vector<OID> live;
  for (OID oid : impl_->core_->Order()) {
    if (impl_->core_->Get(oid) != nullptr) live.push_back(oid);
  }
  return live;
}

std::string DefaultObjectHostPath() {
  if (const char* env = std::getenv("ZEMRA_OBJHOST"); env != nullptr && *env != 0) return env;
  if (const std::string dir = ProgramDir(); !dir.empty()) {
    std::error_code error;
    const std::filesystem::path beside = std::filesystem::path(dir) / "zemra-objhost";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return ZEMRA_BUILD_OBJHOST_PATH;
}

}  // namespace zemra::kernel
