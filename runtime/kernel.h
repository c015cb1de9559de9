// The kernel operations and traps, one thin function each. This is the only way the image
// reaches the kernel. Results are kernel error codes (kernel_abi.h): 0 is success. With an
// unfilled link area every operation answers kKernelNotLinked; ExitEntry and FinishStartup,
// which never return when a kernel runs them, return that code instead.
#pragma once

#include <cstdint>

#include "runtime/types.h"

struct OEntryPoint;

int32_t BeginImage();
int32_t EndImage();
// Blocks until the target replies; the reply is copied into reply (at most replySize bytes).
int32_t Call(OID target, int32_t selector, const void* request, uint32_t requestSize, void* reply,
             uint32_t replySize);
int32_t GrowHeap(uint32_t size, void** base);
// Ends the message being handled and never returns: the entry's frames are left as they are,
// so no object with a destructor may still be alive in them when it is called. The hook set
// with SetExitEntryHook runs first, so that what those frames were waiting on can be let go.
int32_t ExitEntry();
using ExitEntryHook = void (*)();
void SetExitEntryHook(ExitEntryHook hook);
int32_t FindObjectByName(const char* name, OID* oid);
// Answers the sender of the message being handled.
int32_t Reply(const void* message, uint32_t size);
int32_t ExitProgram(int32_t status);
int32_t Send(OID target, int32_t selector, const void* message, uint32_t size);
int32_t SendForReply(OID target, int32_t selector, const void* message, uint32_t size,
                     OReplyHandle* handle);
int32_t GetOwnOID(OID* oid);
int32_t FinishStartup();
int32_t NewSharedMemoryRegion(uint32_t size, int32_t mode, ORegionHandle* handle, void** base);
int32_t AllowToAttachMemoryRegion(ORegionHandle handle, int32_t mode, uint32_t reserved0,
                                  uint32_t reserved1);
int32_t AttachMemoryRegion(ORegionHandle handle, int32_t mode, void** base);
int32_t DetachMemoryRegion(ORegionHandle handle);
int32_t DeleteSharedMemoryRegion(ORegionHandle handle);
int32_t GetPageSize(uint32_t* size);
// Size in bytes of a region that the caller created or may attach.
int32_t GetRegionSize(ORegionHandle handle, uint32_t* size);
// The object that really sent the message being handled.
int32_t GetMessageSender(OID* sender);

// Traps. The class-0 traps succeed (0) exactly when the kernel left 0 in the block's result
// word; otherwise they return the trap's own code, or the result word when the trap gave 0.
int32_t Trap(int32_t trapClass, int32_t number, void* block);
int32_t RegisterEntryTable(int32_t count, OEntryPoint* table);
int32_t AnnounceEntryTable(int32_t count);  // trap 14 with 13, count, result
int32_t ReceiveReply(OReplyHandle handle, void* buffer, uint32_t size);
int32_t ConsoleWrite(const void* buffer, uint32_t count);
int32_t ConsoleRead(void* byte);  // one byte; a result of 0 or less means nothing was read
// Tells the kernel that a subject threw count items away for a full observer buffer; counted by
// the platform's statistics. count 0 is kKernelBadArgument.
int32_t ReportDroppedItems(int32_t subjectSelector, OID observer, int32_t observerSelector,
                           uint32_t count);
