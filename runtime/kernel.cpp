// Each operation calls through its slot of the table that the loader put in the link area.
#include "runtime/kernel.h"

#include "runtime/kernel_abi.h"

namespace {

// Common path of the operations: it finds slot S in the linked table and passes the link area's
// context ahead of the arguments. The table is read anew on each call, so a call made before
// linking gets kKernelNotLinked and the same call works once the table is there. An empty slot
// gives the same code.
template <KernelSlot S, typename... Args>
int32_t Invoke(Args... args) {
  const KernelCallTable* table = zemraKernelLinkArea.table;
  if (table == nullptr) return kKernelNotLinked;
  auto fn = table->Get<S>();
  if (fn == nullptr) return kKernelNotLinked;
  return fn(zemraKernelLinkArea.context, args...);
}

}  // namespace

int32_t BeginImage() {
  return Invoke<KernelSlot::BeginImage>();
}
int32_t EndImage() {
  return Invoke<KernelSlot::EndImage>();
}

int32_t Call(OID target, int32_t selector, const void* request, uint32_t requestSize, void* reply,
             uint32_t replySize) {
  return Invoke<KernelSlot::Call>(target, selector, request, requestSize, reply, replySize);
}

int32_t GrowHeap(uint32_t size, void** base) {
  return Invoke<KernelSlot::GrowHeap>(size, base);
}
namespace {
// Holds one hook; setting another replaces it, and null turns it off.
ExitEntryHook exitEntryHook = nullptr;
}  // namespace

void SetExitEntryHook(ExitEntryHook hook) {
  exitEntryHook = hook;
}

// The hook has to run first, because the kernel leaves the entry from the slot call and code
// behind it would not be reached.
int32_t ExitEntry() {
  if (exitEntryHook != nullptr) exitEntryHook();
  return Invoke<KernelSlot::ExitEntry>();
}

int32_t FindObjectByName(const char* name, OID* oid) {
  return Invoke<KernelSlot::FindObjectByName>(name, oid);
}

int32_t Reply(const void* message, uint32_t size) {
  return Invoke<KernelSlot::Reply>(message, size);
}

int32_t ExitProgram(int32_t status) {
  return Invoke<KernelSlot::ExitProgram>(status);
}

int32_t Send(OID target, int32_t selector, const void* message, uint32_t size) {
  return Invoke<KernelSlot::Send>(target, selector, message, size);
}

// Fills in the handle that ReceiveReply later takes to fetch the answer to this message.
int32_t SendForReply(OID target, int32_t selector, const void* message, uint32_t size,
                     OReplyHandle* handle) {
  return Invoke<KernelSlot::SendForReply>(target, selector, message, size, handle);
}

int32_t GetOwnOID(OID* oid) {
  return Invoke<KernelSlot::GetOwnOID>(oid);
}
int32_t FinishStartup() {
  return Invoke<KernelSlot::FinishStartup>();
}

// Besides the base address it hands out a handle, by which the calls below name the region.
int32_t NewSharedMemoryRegion(uint32_t size, int32_t mode, ORegionHandle* handle, void** base) {
  return Invoke<KernelSlot::NewSharedMemoryRegion>(size, mode, handle, base);
}

int32_t AllowToAttachMemoryRegion(ORegionHandle handle, int32_t mode, uint32_t reserved0,
                                  uint32_t reserved1) {
  return Invoke<KernelSlot::AllowToAttachMemoryRegion>(handle, mode, reserved0, reserved1);
}

int32_t AttachMemoryRegion(ORegionHandle handle, int32_t mode, void** base) {
  return Invoke<KernelSlot::AttachMemoryRegion>(handle, mode, base);
}

int32_t DetachMemoryRegion(ORegionHandle handle) {
  return Invoke<KernelSlot::DetachMemoryRegion>(handle);
}

int32_t DeleteSharedMemoryRegion(ORegionHandle handle) {
  return Invoke<KernelSlot::DeleteSharedMemoryRegion>(handle);
}

int32_t GetPageSize(uint32_t* size) {
  return Invoke<KernelSlot::GetPageSize>(size);
}

int32_t GetRegionSize(ORegionHandle handle, uint32_t* size) {
  return Invoke<KernelSlot::GetRegionSize>(handle, size);
}

int32_t GetMessageSender(OID* sender) {
  return Invoke<KernelSlot::GetMessageSender>(sender);
}

int32_t Trap(int32_t trapClass, int32_t number, void* block) {
  return Invoke<KernelSlot::Trap>(trapClass, number, block);
}

namespace {

// Class-0 traps report through the block's result word, preset to 1: 0 there is success,
// whatever the trap itself returned. On failure the trap's own code, when it has one, says why.
template <typename Block>
int32_t SystemTrap(int32_t number, Block* block) {
  // When the kernel is not linked, nothing touches the block: its result stays 1 and the caller
  // gets kKernelNotLinked.
  int32_t code = Trap(kTrapClassSystem, number, block);
  if (block->result == kKernelOk) return kKernelOk;
  // If the trap returns 0 but the result word is still 1, the caller gets 1; if the trap returns
  // -7, the caller gets -7. Either way a failure is never reported as 0.
  return code != kKernelOk ? code : block->result;
}

}  // namespace

// The block carries the table's address, not its rows. Its last field is the result word, preset
// to 1 as SystemTrap requires.
int32_t RegisterEntryTable(int32_t count, OEntryPoint* table) {
  RegisterEntryTableBlock block{count, table, 1};
  return SystemTrap(kTrapRegisterEntryTable, &block);
}

int32_t AnnounceEntryTable(int32_t count) {
  EntryTableReadyBlock block{kEntryTableReadyWord, count, 1};
  return SystemTrap(kTrapEntryTableReady, &block);
}

// Both caller locals are passed by address inside the block, so they must live until the trap
// returns. The handle's two words go into the caller block and into the block itself, at its start
// and its end, and have to agree.
int32_t ReceiveReply(OReplyHandle handle, void* buffer, uint32_t size) {
  int32_t callerWord = 0;
  const ReceiveReplyCallerBlock callerBlock{kReceiveReplyCallerWord, 0, handle.word0, handle.word1};
  ReceiveReplyBlock block{handle.word0, handle.word1, buffer, size, &callerWord, &callerBlock, 1, 0,
                          handle.word0, handle.word1};
  return SystemTrap(kTrapReceiveReply, &block);
}

// Console traps skip SystemTrap, so the trap's own code is the result. The cast is needed because
// the block, which also serves reads, holds a non-const pointer.
int32_t ConsoleWrite(const void* buffer, uint32_t count) {
  ConsoleBlock block{0, const_cast<void*>(buffer), count};
  return Trap(kTrapClassConsole, kTrapConsoleWrite, &block);
}

// Asks for exactly one byte, so the buffer needs no more room than that.
int32_t ConsoleRead(void* byte) {
  ConsoleBlock block{0, byte, 1};
  return Trap(kTrapClassConsole, kTrapConsoleRead, &block);
}

// Returns the trap's own code too, since this block is filled without a preset result word.
int32_t ReportDroppedItems(int32_t subjectSelector, OID observer, int32_t observerSelector,
                           uint32_t count) {
  DroppedItemsBlock block{subjectSelector, observer, observerSelector, count};
  return Trap(kTrapClassPlatform, kTrapDroppedItems, &block);
}
