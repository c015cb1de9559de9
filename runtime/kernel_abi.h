// The binary contract between an image and whoever runs it (the platform's object host, or
// the test kit): the three-word link area that the loader fills, the call table it points to,
// and the exact signature of every slot. The image reaches the kernel only through kernel.h;
// a loader includes this file to build a table. Slot numbers must not change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

struct OEntryPoint;

// Passed along, unchanged, on every call through the table.
struct KernelContext {
  uintptr_t word0;
  uintptr_t word1;
};

enum class KernelSlot : uint32_t {
  BeginImage = 0,
  EndImage = 1,
  Call = 2,
  GrowHeap = 6,  // C runtime only: more heap, in units of the start-up word
  ExitEntry = 7,
  FindObjectByName = 8,
  // C runtime only. Which of heap growth and exit it serves, and its arguments, are not fixed,
  // so it has no signature and no caller: loaders leave it empty, where a call would find
  // kKernelNotLinked rather than a function of the wrong type.
  CRuntimeReserved = 12,
  Reply = 15,
  ExitProgram = 16,  // C runtime only
  Send = 17,
  SendForReply = 18,
  GetOwnOID = 25,
  FinishStartup = 26,
  NewSharedMemoryRegion = 27,
  AllowToAttachMemoryRegion = 28,
  AttachMemoryRegion = 29,
  DetachMemoryRegion = 30,
  DeleteSharedMemoryRegion = 34,
  GetPageSize = 35,
  GetRegionSize = 36,     // size of a region the caller may map
  GetMessageSender = 37,  // the true sender of the message being handled
  Trap = 63,              // class, number, parameter block
};

inline constexpr uint32_t kKernelSlotCount = 64;

// The OID that messages from the kernel itself (lifecycle, timers) carry as their sender.
inline constexpr OID kKernelOID = 0x00000001u;

// Every delivered message sits in a buffer zero-filled this far behind its end, so that a
// handler reading past a short message reads zeros, never older bytes.
inline constexpr uint32_t kDeliveryTail = 256;

// Kernel error codes: 0 is success; the image prints or logs any other value as a number.
enum KernelError : int32_t {
  kKernelOk = 0,
  kKernelNotLinked = -1,  // the link area was never filled
  kKernelBadArgument = -2,
  kKernelNotFound = -3,  // no object by that name, no such region
  kKernelNoMemory = -4,
  kKernelAccessDenied = -5,  // not the owner, or beyond the mode the owner allowed
  kKernelNoReplyExpected = -6,
  kKernelPeerGone = -7,       // the target ended without replying, or died
  kKernelWouldDeadlock = -8,  // the call would close a cycle of waiting objects
  kKernelLimit = -9,          // a per-object limit is exhausted
  kKernelNotSupported = -10,
  kKernelNotInEntry = -11,  // an operation that needs a message being handled
};

// Trap classes and numbers.
inline constexpr int32_t kTrapClassSystem = 0;
inline constexpr int32_t kTrapReceiveReply = 2;
inline constexpr int32_t kTrapEntryTableReady = 14;
inline constexpr int32_t kTrapRegisterEntryTable = 20;
inline constexpr int32_t kTrapClassConsole = 16;
inline constexpr int32_t kTrapConsoleWrite = 4;
inline constexpr int32_t kTrapConsoleRead = 5;
// The platform's own traps, open to every object.
inline constexpr int32_t kTrapClassPlatform = 32;
inline constexpr int32_t kTrapDroppedItems = 1;

// Parameter blocks. Class-0 blocks carry a result word preset to 1 that the kernel sets to 0
// on success.
struct RegisterEntryTableBlock {
  int32_t count;
  OEntryPoint* table;
  int32_t result;
};

// The dropped-items trap's block: a subject (by its ready entry's selector) threw count items
// away because the observer's buffer was full. The trap returns the kernel's code.
struct DroppedItemsBlock {
  int32_t subjectSelector;
  OID observer;
  int32_t observerSelector;
  uint32_t count;
};
static_assert(sizeof(DroppedItemsBlock) == 16);
static_assert(offsetof(DroppedItemsBlock, observer) == 4);
static_assert(offsetof(DroppedItemsBlock, observerSelector) == 8);
static_assert(offsetof(DroppedItemsBlock, count) == 12);

// The first word of the entry-table-ready block, always this value.
inline constexpr int32_t kEntryTableReadyWord = 13;

struct EntryTableReadyBlock {
  int32_t word13;  // kEntryTableReadyWord
  int32_t count;
  int32_t result;
};

// The four words that ReceiveReply's second caller pointer leads to: 15, 0, then the handle
// once more.
inline constexpr int32_t kReceiveReplyCallerWord = 15;

struct ReceiveReplyCallerBlock {
  int32_t word15;  // kReceiveReplyCallerWord
  uint32_t zero;
  int32_t handleWord0;
  uint32_t handleWord1;
};
static_assert(sizeof(ReceiveReplyCallerBlock) == 16);

struct ReceiveReplyBlock {
  int32_t handleWord0;
  uint32_t handleWord1;
  void* buffer;
  uint32_t size;
  int32_t* callerWord;  // a word the call may fill; nothing reads it afterwards
  const ReceiveReplyCallerBlock* callerBlock;
  int32_t result;
  uint32_t spare;
  int32_t handleWord0Again;
  uint32_t handleWord1Again;
};

struct ConsoleBlock {
  int32_t descriptor;  // always 0
  void* buffer;
  uint32_t count;
};

// Typed signature of each slot. A table stores them as KernelSlotFn and kernel.cpp casts each
// back to exactly this type before calling.
template <KernelSlot S>
struct KernelSlotSignature;

#define ZEMRA_KERNEL_SLOT(slot, ...)                                  \
  template <>                                                         \
  struct KernelSlotSignature<KernelSlot::slot> {                      \
    using Fn = int32_t (*)(KernelContext __VA_OPT__(, ) __VA_ARGS__); \
  }

ZEMRA_KERNEL_SLOT(BeginImage);
ZEMRA_KERNEL_SLOT(EndImage);
ZEMRA_KERNEL_SLOT(Call, OID target, int32_t selector, const void* request, uint32_t requestSize,
                  void* reply, uint32_t replySize);
ZEMRA_KERNEL_SLOT(GrowHeap, uint32_t size, void** base);
ZEMRA_KERNEL_SLOT(ExitEntry);
ZEMRA_KERNEL_SLOT(FindObjectByName, const char* name, OID* oid);
ZEMRA_KERNEL_SLOT(Reply, const void* message, uint32_t size);
ZEMRA_KERNEL_SLOT(ExitProgram, int32_t status);
ZEMRA_KERNEL_SLOT(Send, OID target, int32_t selector, const void* message, uint32_t size);
ZEMRA_KERNEL_SLOT(SendForReply, OID target, int32_t selector, const void* message, uint32_t size,
                  OReplyHandle* handle);
ZEMRA_KERNEL_SLOT(GetOwnOID, OID* oid);
ZEMRA_KERNEL_SLOT(FinishStartup);
ZEMRA_KERNEL_SLOT(NewSharedMemoryRegion, uint32_t size, int32_t mode, ORegionHandle* handle,
                  void** base);
ZEMRA_KERNEL_SLOT(AllowToAttachMemoryRegion, ORegionHandle handle, int32_t mode, uint32_t reserved0,
                  uint32_t reserved1);
ZEMRA_KERNEL_SLOT(AttachMemoryRegion, ORegionHandle handle, int32_t mode, void** base);
ZEMRA_KERNEL_SLOT(DetachMemoryRegion, ORegionHandle handle);
ZEMRA_KERNEL_SLOT(DeleteSharedMemoryRegion, ORegionHandle handle);
ZEMRA_KERNEL_SLOT(GetPageSize, uint32_t* size);
ZEMRA_KERNEL_SLOT(GetRegionSize, ORegionHandle handle, uint32_t* size);
ZEMRA_KERNEL_SLOT(GetMessageSender, OID* sender);
ZEMRA_KERNEL_SLOT(Trap, int32_t trapClass, int32_t number, void* block);

#undef ZEMRA_KERNEL_SLOT

using KernelSlotFn = void (*)();

struct KernelCallTable {
  KernelSlotFn slots[kKernelSlotCount];

  template <KernelSlot S>
  void Set(typename KernelSlotSignature<S>::Fn fn) {
    slots[static_cast<uint32_t>(S)] = reinterpret_cast<KernelSlotFn>(fn);
  }
  template <KernelSlot S>
  typename KernelSlotSignature<S>::Fn Get() const {
    return reinterpret_cast<typename KernelSlotSignature<S>::Fn>(slots[static_cast<uint32_t>(S)]);
  }
};

// The three words the loader fills: the table, and the two context words.
struct KernelLinkArea {
  const KernelCallTable* table;
  KernelContext context;
};

extern "C" {
// The image's own link area.
extern KernelLinkArea zemraKernelLinkArea;

// Provided by the loader (the object host's executable, or the test kit). The image's first
// static constructor calls it, so that the link area is filled before any constructor reaches
// the kernel. Weak: an image run by nobody keeps an unfilled area and every call fails.
void ZemraLoaderLinkImage(KernelLinkArea* area) __attribute__((weak));
}
