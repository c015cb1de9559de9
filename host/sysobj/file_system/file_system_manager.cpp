#include "host/sysobj/file_system/file_system_manager.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/objhost/host_services.h"
#include "host/sysobj/common/message_sender.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace zemra::sysobj {

namespace {

// Statuses, handles and counts, each as one word of the reply.
void ReplyWords(std::initializer_list<int64_t> words) {
  uint8_t bytes[16] = {};
  uint32_t i = 0;
  for (int64_t w : words) WriteWord(bytes, i++, static_cast<uint32_t>(w));
  Reply(bytes, 4 * i);
}

// The NUL-terminated path at the start of a request, or nothing when the field holds none.
bool PathOf(const void* message, std::string* path) {
  const char* text = static_cast<const char*>(message);
  size_t length = strnlen(text, kFsPathField);
  if (length == kFsPathField) return false;
  path->assign(text, length);
  return true;
}

}  // namespace

OStatus FileSystemManager::OnInitialize(const OLifecycleEvent&) {
  const char* configured = std::getenv("ZEMRA_FS_ROOT");
  root_ = configured != nullptr && *configured != '\0' ? configured : "zemra-fs";
  const ZemraHostServices* services = HostServices();
  if (services != nullptr && services->WatchObjectEnds != nullptr) {
    services->WatchObjectEnds(kFsObjectEndedSelector);
  }
  std::string error;
  store_ = FileStore::Open(root_, &error);
  if (store_ == nullptr) {
    std::cout << "cannot serve files: " << error << std::endl;
    return StatusFailed;
  }
  return StatusOk;
}

OStatus FileSystemManager::OnDestroy(const OLifecycleEvent&) {
  while (!buffers_.empty()) ForgetClient(buffers_.begin()->first);
  store_.reset();
  return StatusOk;
}

void FileSystemManager::ForgetClient(OID client) {
  if (store_ != nullptr) store_->CloseAllOf(client);
  auto it = buffers_.find(client);
  if (it == buffers_.end()) return;
  DetachMemoryRegion(it->second.handle);
  buffers_.erase(it);
}

FsStatus FileSystemManager::UseBuffer(OID client, ORegionHandle handle, uint32_t claimedSize) {
  TransferBuffer& buffer = buffers_[client];
  if (buffer.base != nullptr && buffer.handle == handle) return kFsOk;
  if (buffer.base != nullptr) {
    DetachMemoryRegion(buffer.handle);
    buffer = {};
  }
  uint32_t realSize = 0;
  void* base = nullptr;
  if (GetRegionSize(handle, &realSize) != 0 || AttachMemoryRegion(handle, 2, &base) != 0) {
    buffers_.erase(client);
    return kFsAccessDenied;
  }
  // Lengths are checked against what is really mapped, whatever the client says it gave.
  buffer = {handle, static_cast<uint8_t*>(base), claimedSize < realSize ? claimedSize : realSize};
  return kFsOk;
}

void FileSystemManager::Open(const void* message, OID client) {
  std::string path;
  if (!PathOf(message, &path)) return ReplyWords({kFsInvalid, -1});
  uint32_t flags = ReadWord(message, 32);
  ORegionHandle bufferHandle = ReadWord(message, 33);
  uint32_t bufferSize = ReadWord(message, 34);
  FsStatus status = UseBuffer(client, bufferHandle, bufferSize);
  if (status != kFsOk) return ReplyWords({status, -1});
  FileStore::OpenResult opened = store_->OpenFile(client, path, flags);
  ReplyWords({opened.status, opened.handle});
}

void FileSystemManager::Transfer(int32_t selector, const void* message, OID client) {
  int32_t handle = ReadSignedWord(message, 0);
  uint32_t count = ReadWord(message, 2);
  auto buffer = buffers_.find(client);
  if (buffer == buffers_.end()) return ReplyWords({kFsInvalid, 0});
  if (count > buffer->second.size) return ReplyWords({kFsInvalid, 0});
  FsCountResult result;
  if (selector == kFsReadSelector) {
    result = store_->Read(client, handle, {buffer->second.base, count});
  } else {
    result = store_->Write(client, handle, {buffer->second.base, count});
  }
  ReplyWords({result.status, result.count});
}

void FileSystemManager::Stat(const void* message) {
  std::string path;
  FsStatInfo info{};
  FsStatus status = PathOf(message, &path) ? store_->Stat(path, &info) : kFsInvalid;
  uint8_t reply[16] = {};
  WriteWord(reply, 0, status);
  if (status == kFsOk) {
    WriteWord(reply, 1, info.size);
    WriteWord(reply, 2, info.modifiedSeconds);
    reply[12] = info.isDirectory ? 1 : 0;
  }
  Reply(reply, sizeof reply);
}

void FileSystemManager::Serve(int32_t selector, const void* message, OID client) {
  if (store_ == nullptr) return ReplyWords({kFsIoError, 0});
  switch (selector) {
    case kFsOpenSelector:
      return Open(message, client);
    case kFsCloseSelector:
      return ReplyWords({store_->Close(client, ReadSignedWord(message, 0))});
    case kFsReadSelector:
    case kFsWriteSelector:
      return Transfer(selector, message, client);
    case kFsStatSelector:
      return Stat(message);
    case kFsSeekSelector: {
      auto r = store_->Seek(client, ReadSignedWord(message, 0), ReadSignedWord(message, 1),
                            ReadSignedWord(message, 2));
      // Positions past 2 GiB do not fit the reply's word.
      if (r.status == kFsOk && r.position > INT32_MAX) return ReplyWords({kFsInvalid, 0});
      return ReplyWords({r.status, r.position});
    }
    default:
      return ReplyWords({kFsInvalid, 0});
  }
}

namespace {

template <int32_t selector>
void RequestEntry(const void* message) {
  fileSystemManager.Serve(selector, message, MessageSender());
  ExitEntry();
}

// Selectors 1 to 3 carry both requests and, from the kernel, lifecycle messages.
template <int32_t selector, OLifecycleHandler lifecycle>
void SharedEntry(const void* message) {
  OID sender = MessageSender();
  if (sender == kKernelOID) {
    OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
    (fileSystemManager.*lifecycle)(event);
  } else {
    fileSystemManager.Serve(selector, message, sender);
  }
  ExitEntry();
}

}  // namespace

void FsOpenOrStartEntry(const void* m) {
  SharedEntry<1, &OObject::HandleStart>(m);
}
void FsCloseOrStopEntry(const void* m) {
  SharedEntry<2, &OObject::HandleStop>(m);
}
void FsReadOrDestroyEntry(const void* m) {
  SharedEntry<3, &OObject::HandleDestroy>(m);
}
void FsRequestEntry4(const void* m) {
  RequestEntry<4>(m);
}
void FsRequestEntry5(const void* m) {
  RequestEntry<5>(m);
}
void FsRequestEntry6(const void* m) {
  RequestEntry<6>(m);
}

void FsObjectEndedEntry(const void* message) {
  auto ended = LoadLayout<ObjectEndedMessage>(message);
  if (MessageSender() == kKernelOID && ended.type == kObjectEndedMessageType) {
    fileSystemManager.ForgetClient(ended.oid);
  }
  ExitEntry();
}

}  // namespace zemra::sysobj
