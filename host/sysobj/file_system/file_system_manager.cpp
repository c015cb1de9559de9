/*
 * Receives file requests as messages, carries them out through a FileStore and sends one reply to
 * each. OnInitialize must succeed before files are served. A client's open attaches its transfer
 * buffer, and later reads and writes move data directly between that buffer and the file. buffers_
 * records which region each client uses, while mappings_ counts the clients sharing a region so
 * that it is detached only after the last. A client's files and buffer go together in
 * ForgetClient, reached when the kernel reports an end or when the service is destroyed.
 */
#include "host/sysobj/file_system/file_system_manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/link/host_services.h"
#include "host/sysobj/common/held_file.h"
#include "host/sysobj/common/message_sender.h"
#include "host/sysobj/common/object_name.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace zemra::sysobj {

namespace {

template <typename Layout>
void ReplyWith(const Layout& reply) {
  uint8_t bytes[sizeof(Layout)];
  StoreLayout(bytes, reply);
  Reply(bytes, sizeof bytes);
}

// The NUL-terminated path of a request's path field, or nothing when the field holds none.
bool PathOf(const char (&field)[kFilePathBytes], std::string* path) {
  // The field comes from the client and may lack a terminator, so the search is bounded; a length
  // equal to the field size means that no NUL was found.
  size_t length = strnlen(field, kFilePathBytes);
  if (length == kFilePathBytes) return false;
  path->assign(field, length);
  return true;
}

}  // namespace

OStatus FileSystemManager::OnInitialize(const OLifecycleEvent&) {
  const ZemraHostServices* services = HostServices();
  if (services != nullptr && services->WatchObjectEnds != nullptr) {
    services->WatchObjectEnds(kFsObjectEndedSelector);
  }
  // Adopt takes its own copy of the descriptor. On failure store_ stays null, and Serve then
  // answers kFsIoError.
  Result<std::unique_ptr<FileStore>> opened = FileStore::Adopt(HeldDescriptor());
  if (!opened.ok()) {
    std::cout << "cannot serve files: " << opened.error().message << std::endl;
    return StatusFailed;
  }
  store_ = std::move(opened).value();
  return StatusOk;
}

// ForgetClient erases the entry it is given, so the loop ends. Walking buffers_ reaches every
// client with open files, because Open accepts a buffer before it opens a file.
OStatus FileSystemManager::OnDestroy(const OLifecycleEvent&) {
  while (!buffers_.empty()) ForgetClient(buffers_.begin()->first);
  store_.reset();
  return StatusOk;
}

// Does nothing for an object that never was a client, so it may be called for any that ends. The
// client is taken by value, since OnDestroy passes a key of the entry erased here.
void FileSystemManager::ForgetClient(OID client) {
  if (store_ != nullptr) store_->CloseAllOf(client);
  auto it = buffers_.find(client);
  if (it == buffers_.end()) return;
  ReleaseMapping(it->second.handle);
  buffers_.erase(it);
}

const FileSystemManager::Mapping* FileSystemManager::AcquireMapping(ORegionHandle handle) {
  auto known = mappings_.find(handle);
  if (known != mappings_.end()) {
    // The region is already attached, so another client only adds to the count.
    ++known->second.users;
    return &known->second;
  }
  uint32_t realSize = 0;
  void* base = nullptr;
  if (GetRegionSize(handle, &realSize) != 0 || AttachMemoryRegion(handle, 2, &base) != 0) {
    return nullptr;
  }
  // The returned pointer stays valid while other regions are added, as std::map does not move its
  // elements; it ends when the mapping is released for the last time.
  return &(mappings_[handle] = {static_cast<uint8_t*>(base), realSize, 1});
}

void FileSystemManager::ReleaseMapping(ORegionHandle handle) {
  auto it = mappings_.find(handle);
  // With two clients on one region the first release takes users from 2 to 1 and returns; the
  // second reaches 0 and goes on to detach.
  if (it == mappings_.end() || --it->second.users > 0) return;
  DetachMemoryRegion(handle);
  mappings_.erase(it);
}

FsStatus FileSystemManager::UseBuffer(OID client, ORegionHandle handle, uint32_t claimedSize) {
  auto current = buffers_.find(client);
  // Naming the same region again adds no user, so one release per client stays enough. The size
  // recorded when the buffer was first accepted also stays, whatever this request claims.
  if (current != buffers_.end() && current->second.handle == handle) return kFsOk;
  // A client's buffer is a region of its own: another's, granted to this service, is not its
  // to name. Without host services (under the test kit) there is nobody to ask.
  const ZemraHostServices* services = HostServices();
  OID owner = kNoOID;
  if (services != nullptr && services->RegionOwner != nullptr &&
      (services->RegionOwner(handle, &owner) != kKernelOk || owner != client)) {
    // insert reports true only the first time, so repeated refusals print one line per client.
    if (toldForeignBuffer_.insert(client).second) {
      std::cout << "refused a transfer buffer that \"" << ObjectNameOf(client)
                << "\" does not own (region " << handle << ")" << std::endl;
    }
    return kFsInvalid;
  }
  // The buffer in use stays until the new one is mapped: a bad handle in one open must not cut
  // off the client's other open files.
  const Mapping* mapping = AcquireMapping(handle);
  if (mapping == nullptr) return kFsAccessDenied;
  // Released only now that the new region is held, and before the entry naming the old one is
  // overwritten.
  if (current != buffers_.end()) ReleaseMapping(current->second.handle);
  // Lengths are checked against what is really mapped, whatever the client says it gave.
  buffers_[client] = {handle, mapping->base,
                      claimedSize < mapping->size ? claimedSize : mapping->size};
  return kFsOk;
}

// Works in the order path, buffer, file, and the first failure is the reply, with handle -1. A
// buffer accepted here stays in use even if opening the file then fails.
void FileSystemManager::Open(const void* message, OID client) {
  auto request = LoadLayout<FileOpenRequest>(message);
  std::string path;
  if (!PathOf(request.path, &path)) return ReplyWith(FileOpenReply{kFsInvalid, -1});
  FsStatus status = UseBuffer(client, request.bufferHandle, request.bufferSize);
  if (status != kFsOk) return ReplyWith(FileOpenReply{status, -1});
  FileStore::OpenResult opened = store_->OpenFile(client, path, request.flags);
  ReplyWith(FileOpenReply{opened.status, opened.handle});
}

void FileSystemManager::Close(const void* message, OID client) {
  auto request = LoadLayout<FileCloseRequest>(message);
  ReplyWith(FileCloseReply{store_->Close(client, request.handle)});
}

void FileSystemManager::Transfer(int32_t selector, const void* message, OID client) {
  auto request = LoadLayout<FileTransferRequest>(message);
  auto buffer = buffers_.find(client);
  if (buffer == buffers_.end()) return ReplyWith(FileTransferReply{kFsInvalid, 0});
  // Must come before the spans below are built, because FileStore relies on their length. If the
  // client claimed 8192 bytes and the region has 4096, the recorded size is 4096 and a count of
  // 4097 is refused.
  if (request.count > buffer->second.size) return ReplyWith(FileTransferReply{kFsInvalid, 0});
  FsCountResult result;
  if (selector == kFsReadSelector) {
    // A read fills the client's buffer from the file; a write takes its bytes from the same place.
    result = store_->Read(client, request.handle, {buffer->second.base, request.count});
  } else {
    result = store_->Write(client, request.handle, {buffer->second.base, request.count});
  }
  ReplyWith(FileTransferReply{result.status, static_cast<int32_t>(result.count)});
}

// Needs neither a buffer nor an open file, hence no client: the answer travels whole in the reply.
void FileSystemManager::Stat(const void* message) {
  auto request = LoadLayout<FileStatRequest>(message);
  std::string path;
  FsStatInfo info{};
  FsStatus status = PathOf(request.path, &path) ? store_->Stat(path, &info) : kFsInvalid;
  FileStatReply reply;
  reply.status = status;
  if (status == kFsOk) {
    reply.size = info.size;
    reply.further = info.modifiedSeconds;
    reply.isDirectory = info.isDirectory ? 1 : 0;
  }
  ReplyWith(reply);
}

void FileSystemManager::Seek(const void* message, OID client) {
  auto request = LoadLayout<FileSeekRequest>(message);
  FileStore::SeekResult r = store_->Seek(client, request.handle, request.offset, request.whence);
  // The narrowing loses nothing: FileStore refuses positions above INT32_MAX and gives 0 on
  // failure.
  ReplyWith(FileSeekReply{r.status, static_cast<int32_t>(r.position)});
}

void FileSystemManager::Serve(int32_t selector, const void* message, OID client) {
  if (store_ == nullptr) return ReplyWith(FileTransferReply{kFsIoError, 0});
  switch (selector) {
    case kFsOpenSelector:
      return Open(message, client);
    case kFsCloseSelector:
      return Close(message, client);
    case kFsReadSelector:
    case kFsWriteSelector:
      return Transfer(selector, message, client);
    case kFsStatSelector:
      return Stat(message);
    case kFsSeekSelector:
      return Seek(message, client);
    default:
      return ReplyWith(FileTransferReply{kFsInvalid, 0});
  }
}

namespace {

// Selectors 1 to 3 carry both requests and, from the kernel, lifecycle messages.
template <int32_t selector, OLifecycleHandler lifecycle>
void SharedEntry(const void* message) {
  // The sender, not the content, decides how the message is read, so a client that imitates a
  // lifecycle message only has it handled as a file request.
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
void FileSystemManager::ObjectEnded(const void* message, OID sender) {
  auto ended = LoadLayout<ObjectEndedMessage>(message);
  // Both checks matter: without the first, one client could have another's files closed by
  // announcing its end.
  if (sender == kKernelOID && ended.type == kObjectEndedMessageType) ForgetClient(ended.oid);
}

}  // namespace zemra::sysobj
