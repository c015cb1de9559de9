// The kernel's set-up and its public face: making the loop's resources, starting an object
// host for an image, and the API of kernel.h.
#include "host/kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "host/kernel/kernel_impl.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"

extern char** environ;

namespace zemra::kernel {

Kernel::Impl::Impl(KernelOptions options) : options_(std::move(options)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!options_.console) {
    options_.console = [](const std::string& line) { std::cout << line << std::endl; };
  }
  if (!options_.report) {
    options_.report = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  if (!options_.traceFile.empty()) {
    auto opened = view::TraceWriter::Open(options_.traceFile);
    if (opened.ok()) trace_ = std::move(opened).value();
    if (trace_ == nullptr) {
      Report("zemra: cannot write the trace file " + options_.traceFile);
    } else {
      trace_->NameThread(kKernelOID, "kernel");
    }
  }
}

Kernel::Impl::~Impl() {
  for (auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Dead && object->pid > 0) {
      kill(object->pid, SIGKILL);
      waitpid(object->pid, nullptr, 0);
    }
    if (object->pidFd >= 0) close(object->pidFd);
    if (object->outFd >= 0) close(object->outFd);
  }
  if (trace_ != nullptr) trace_->Close();
  close(stopFd_);
}

uint64_t Kernel::Impl::NowNs() const {
  if (options_.virtualTime) return virtualNow_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count());
}

void Kernel::Impl::Report(const std::string& line) {
  failed_ = true;
  problems_.push_back(line);
  options_.report(line);
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Problem, line}});
}

// The views get their events in time order, also when a handler's moment began before the
// last event of another object.
void Kernel::Impl::Publish(view::ViewEvent event) {
  event.timeNs = std::max(event.timeNs, lastPublishedNs_);
  lastPublishedNs_ = event.timeNs;
  unflushed_ = true;
  for (view::ViewSink* sink : options_.views) sink->OnEvent(event);
}

ObjectRecord* Kernel::Impl::Get(OID oid) {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

const ObjectRecord* Kernel::Impl::Get(OID oid) const {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

std::optional<OID> Kernel::Impl::Find(const std::string& name) const {
  for (const auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Dead && object->name == name) return oid;
  }
  return std::nullopt;
}

std::optional<OID> Kernel::Impl::Load(const ImageSpec& image) {
  std::string name =
      image.name.empty() ? std::filesystem::path(image.path).stem().string() : image.name;
  if (Find(name)) {
    Report("zemra: an object named " + Quoted(name) + " is already loaded");
    return std::nullopt;
  }
  if (access(image.path.c_str(), R_OK) != 0) {
    Report("zemra: cannot read the image " + image.path);
    return std::nullopt;
  }
  int sockets[2];
  int output[2];
  if (!link::MakeSocketPair(sockets)) return std::nullopt;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(sockets[0]);
    close(sockets[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  std::string host = options_.objectHostPath;
  std::string path = std::filesystem::absolute(image.path).string();
  std::vector<char*> argv = {host.data(), const_cast<char*>("--fd"), const_cast<char*>("3"),
                             path.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sockets[1]);
  close(output[1]);
  if (spawned != 0) {
    close(sockets[0]);
    close(output[0]);
    Report("zemra: cannot start the object host " + host + ": " + std::strerror(spawned));
    return std::nullopt;
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);

  auto object = std::make_unique<ObjectRecord>();
  object->oid = nextOid_++;
  object->name = name;
  object->system = image.system || IsSystemObjectName(name);
  object->pid = pid;
  object->pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  object->outFd = output[0];
  object->channel = link::MakeSocketChannel(sockets[0]);
  object->console = std::make_unique<ConsoleRouter>(
      name, options_.logDir, [this](const std::string& who, const std::string& text) {
        options_.console(who + ": " + text);
        Publish({NowNs(), view::ConsoleLine{who, text}});
      });
  OID oid = object->oid;
  ObjectRecord* raw = object.get();
  objects_[oid] = std::move(object);
  order_.push_back(oid);
  if (trace_ != nullptr) trace_->NameThread(oid, name);

  RunUntil([raw] { return raw->phase != ObjectPhase::Loading; });
  if (raw->phase == ObjectPhase::Dead) return std::nullopt;
  return oid;
}

Kernel::Kernel(KernelOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Kernel::~Kernel() = default;

std::optional<OID> Kernel::Load(const ImageSpec& image) {
  return impl_->Load(image);
}

int Kernel::Run(const RunSettings& settings) {
  impl_->Publish({impl_->NowNs(), view::RunStatus{view::RunStatus::Kind::Booted, "booted"}});
  impl_->InitializeAll();
  impl_->StartAll();
  impl_->RunFor(settings.durationNs.value_or(UINT64_MAX));
  impl_->StopAll();
  impl_->DestroyAll();
  impl_->UnloadAll();
  impl_->FlushViews();
  for (view::ViewSink* sink : impl_->options_.views) sink->Finish(impl_->NowNs());
  return impl_->failed_ ? 1 : 0;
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

CallResult Kernel::CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                              uint32_t replyCapacity) {
  return impl_->CallObject(target, selector, message, replyCapacity);
}

int32_t Kernel::Post(OID target, int32_t selector, const std::vector<uint8_t>& message) {
  return impl_->Post(target, selector, message);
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
  return impl_->Find(name);
}
bool Kernel::Alive(OID oid) const {
  return impl_->Get(oid) != nullptr;
}

int Kernel::Pid(OID oid) const {
  const ObjectRecord* object = impl_->Get(oid);
  return object == nullptr ? -1 : object->pid;
}

const std::vector<RecordEntry>& Kernel::Record() const {
  return impl_->record_;
}
const std::vector<std::string>& Kernel::Problems() const {
  return impl_->problems_;
}
const std::vector<LifecycleReply>& Kernel::LifecycleReplies() const {
  return impl_->lifecycle_;
}
uint64_t Kernel::NowNs() const {
  return impl_->NowNs();
}

bool IsSystemObjectName(const std::string& name) {
  for (const char* system : {"OServiceManager", "OVirtualRobot", "OPowerManager", "OSystemLogger",
                             "FileSystemManager", "OObjectManager"}) {
    if (name == system) return true;
  }
  return false;
}

std::string DefaultObjectHostPath() {
  if (const char* env = std::getenv("ZEMRA_OBJHOST"); env != nullptr && *env != 0) return env;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / "zemra-objhost";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return ZEMRA_BUILD_OBJHOST_PATH;
}

}  // namespace zemra::kernel
