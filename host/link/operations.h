// Every operation that an object host asks of the kernel, defined once for both ends: its
// number on the wire (a call-table slot's own number where there is one), its name (for the
// trace and problem lines), the layout of its argument words and of its answer's words, and
// the right it needs. The kernel binds one handler to each row of ZEMRA_LINK_OPERATIONS and
// does not build when one is missing; the object host encodes each request from the same row.
//
// A request's arguments and an answer's words travel in the frame header's six words (see
// frames.h): each layout below is a struct of 32-bit fields, at most 24 bytes, copied whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "runtime/kernel_abi.h"
#include "runtime/types.h"

namespace zemra::link {

// What an object may do beyond the operations open to every object. An object gets its set
// when it is loaded, from the kernel's own list of the platform's objects; nothing an image
// says of itself earns one.
enum Right : uint32_t {
  kRightNone = 0,
  // The clock, timers, publishing view events, object names, watching objects end.
  kRightHostServices = 1u << 0,
  // Mapping writable a buffer that a client granted it, and asking who owns a region.
  kRightGrantedBuffers = 1u << 1,
  // Delivering the lifecycle messages: held by the kernel alone.
  kRightLifecycle = 1u << 2,
  // Serving requests on the lifecycle selectors from other objects (the file system service's
  // requests share selectors 1 to 3; it tells them apart by the true sender).
  kRightSharedLifecycleSelectors = 1u << 3,
};
using Rights = uint32_t;

struct NoWords {};

// pairSeq: the sender's number for the message among those to this target, once it holds a
// direct ring to it (frames.h, DeliverWords), else 0; the kernel carries it to the Deliver.
// A Call that opens the direct road has its Direct frames come ahead of its answer, and is
// number 1 of the pair, as a Send that opens it is (SendWords).
struct CallArgs {
  OID target;
  int32_t selector;
  uint32_t replyCapacity;
  uint32_t pairSeq = 0;
};
struct ReplySizeWords {
  uint32_t replySize;  // the whole reply's size; the payload is cut to the capacity
};
struct TargetArgs {
  OID target;
  int32_t selector;
  uint32_t pairSeq = 0;
};
// The answer to a Send asked in turn: how many Sends to the same target the sender may now
// tell (frames.h, FrameKind::Tell), for as long as the ends page (ends_page.h) still shows the
// count it showed before this Send. When the kernel opened a direct ring to the target with
// this Send, its Direct frames come ahead of this answer and this Send is number 1 of the
// pair (frames.h, DeliverWords). Only for selectors outside the lifecycle's (0 to 3). The kernel
// keeps room for them in the target's queue, so that every one of them is taken.
struct SendWords {
  uint32_t credit;
};
struct OidWords {
  OID oid;
};
struct StatusArgs {
  int32_t status;
};
struct ReplyHandleWords {
  int32_t handleWord0;   // the reply slot
  uint32_t handleWord1;  // the target
};
struct NewRegionArgs {
  uint32_t size;
  int32_t mode;
};
// A region's mapping: its handle, the bytes to map (whole pages) and the region's own size,
// which GetRegionSize would answer for as long as the object maps it.
struct RegionWords {
  ORegionHandle handle;
  uint32_t mappedSize;
  uint32_t size;
};
struct AllowArgs {
  ORegionHandle handle;
  int32_t mode;
  uint32_t reserved0;
  uint32_t reserved1;
};
struct AttachArgs {
  ORegionHandle handle;
  int32_t mode;
};
struct HandleArgs {
  ORegionHandle handle;
};
struct SizeWords {
  uint32_t size;
};
struct CountArgs {
  uint32_t count;
};
struct EntryTableReadyArgs {
  int32_t word13;
  int32_t count;
};
struct ReceiveReplyArgs {
  int32_t handleWord0;
  uint32_t handleWord1;
  uint32_t capacity;
};
struct SelectorArgs {
  int32_t selector;
};
// A subject threw items away because an observer's buffer was full: the subject by its ready
// entry's selector (its object is the caller), the observer by its notify entry.
struct DroppedItemsArgs {
  int32_t subjectSelector;
  OID observer;
  int32_t observerSelector;
  uint32_t count;  // never 0
};
// Virtual time: the caller has written its direct Call numbered callSeq into the ring to
// `target` (direct_ring.h) and waits, as the kernel's road's Call would, until the kernel
// wakes it. kKernelOk with inRing: the reply waits in the reply ring, whole; kKernelOk
// without: the reply is the answer's payload (cut to the Call's buffer, as a Call's is; the
// callee's reply was too large for the ring); any other result: the Call's failure.
struct AwaitReplyArgs {
  OID target;
  uint32_t callSeq;
};
struct DirectReplyWords {
  uint32_t replySize;
  uint32_t inRing;
};
struct ClockWords {
  uint32_t low;
  uint32_t high;
};
// The answer to FinishStartup: where the kernel's clock starts on the host's steady clock
// (nanoseconds since its epoch), so that in real time an object host reads the clock itself;
// and whether the clock is virtual (then only a Deliver's words tell the time).
struct StartupWords {
  uint32_t startLow;
  uint32_t startHigh;
  uint32_t virtualTime;
};
// The answer to HostSetTimer asked in turn: the object's timers now pending, this one included.
struct TimerCountWords {
  uint32_t timers;
};
inline constexpr uint32_t kMaxTimersPerObject = 256;  // timers one object may hold at once
struct SetTimerArgs {
  uint32_t delayLow;
  uint32_t delayHigh;
  int32_t selector;
  uint32_t cookie;
};

// What a publish request tells the views; its words mean, by kind:
//   Led: word1 the LED's index, word2 its value; payload the locator.
//   Power: word2 on (nonzero) or off.
//   VectorPlayed: word1 and word2 the count of vectors played (low, high).
//   Leds: word1 the count of LEDs, word2 and word3 how long after the kernel hears them they
//     show (ns, low, high; 0: at the handler's moment; the kernel holds them until then);
//     payload their states (led_states.h), one moment's changes.
//   LedsAheadDropped: what the object published to show later and is not shown yet goes.
enum class PublishKind : uint32_t {
  Led = 1,
  Power = 2,
  VectorPlayed = 3,
  Leds = 4,
  LedsAheadDropped = 5
};
struct PublishArgs {
  PublishKind kind;
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
};
// LED states (one an LED and moment) that one object may have held to show later.
inline constexpr size_t kMaxLedsAheadPerObject = 4096;

// X(Name, number, argument layout, answer layout, rights needed)
// Payloads: Call, Send, SendForReply and Reply carry the message; FindObjectByName the name;
// RegisterEntryTable the selectors (int32 each); HostPublish the LED's locator or the LEDs'
// states (PublishKind::Leds). Answers carry the reply (Call, ReceiveReply, and AwaitDirectReply
// when it is not in the ring), the byte read (ConsoleRead) or the name (HostObjectName), and
// a region's memory file (NewSharedMemoryRegion, AttachMemoryRegion).
#define ZEMRA_LINK_OPERATIONS(X)                                          \
  X(BeginImage, 0, NoWords, NoWords, kRightNone)                          \
  X(EndImage, 1, NoWords, NoWords, kRightNone)                            \
  X(Call, 2, CallArgs, ReplySizeWords, kRightNone)                        \
  X(FindObjectByName, 8, NoWords, OidWords, kRightNone)                   \
  X(Reply, 15, NoWords, NoWords, kRightNone)                              \
  X(ExitProgram, 16, StatusArgs, NoWords, kRightNone)                     \
  X(Send, 17, TargetArgs, SendWords, kRightNone)                          \
  X(SendForReply, 18, TargetArgs, ReplyHandleWords, kRightNone)           \
  X(GetOwnOID, 25, NoWords, OidWords, kRightNone)                         \
  X(FinishStartup, 26, NoWords, StartupWords, kRightNone)                 \
  X(NewSharedMemoryRegion, 27, NewRegionArgs, RegionWords, kRightNone)    \
  X(AllowToAttachMemoryRegion, 28, AllowArgs, NoWords, kRightNone)        \
  X(AttachMemoryRegion, 29, AttachArgs, RegionWords, kRightNone)          \
  X(DetachMemoryRegion, 30, HandleArgs, NoWords, kRightNone)              \
  X(DeleteSharedMemoryRegion, 34, HandleArgs, NoWords, kRightNone)        \
  X(GetRegionSize, 36, HandleArgs, SizeWords, kRightNone)                 \
  X(GetMessageSender, 37, NoWords, OidWords, kRightNone)                  \
  X(RegisterEntryTable, 100, CountArgs, NoWords, kRightNone)              \
  X(EntryTableReady, 101, EntryTableReadyArgs, NoWords, kRightNone)       \
  X(ReceiveReply, 102, ReceiveReplyArgs, ReplySizeWords, kRightNone)      \
  X(ConsoleRead, 103, NoWords, NoWords, kRightNone)                       \
  X(NoEntry, 104, SelectorArgs, NoWords, kRightNone)                      \
  X(DroppedItems, 105, DroppedItemsArgs, NoWords, kRightNone)             \
  X(AwaitDirectReply, 106, AwaitReplyArgs, DirectReplyWords, kRightNone)  \
  X(HostNow, 200, NoWords, ClockWords, kRightHostServices)                \
  X(HostSetTimer, 201, SetTimerArgs, TimerCountWords, kRightHostServices) \
  X(HostPublish, 202, PublishArgs, NoWords, kRightHostServices)           \
  X(HostObjectName, 203, OidWords, NoWords, kRightHostServices)           \
  X(HostWatchObjectEnds, 204, SelectorArgs, NoWords, kRightHostServices)  \
  X(HostRegionOwner, 205, HandleArgs, OidWords, kRightGrantedBuffers)

enum class Op : uint32_t {
#define ZEMRA_LINK_OP_ENUM(name, number, args, answer, rights) name = number,
  ZEMRA_LINK_OPERATIONS(ZEMRA_LINK_OP_ENUM)
#undef ZEMRA_LINK_OP_ENUM
};

// The layouts of one operation, by its Op.
template <Op op>
struct OpTraits;
#define ZEMRA_LINK_OP_TRAITS(name, number, args, answer, rights)                  \
  template <>                                                                     \
  struct OpTraits<Op::name> {                                                     \
    using Args = args;                                                            \
    using Answer = answer;                                                        \
    static constexpr std::string_view kName = #name;                              \
    static constexpr Rights kRights = rights;                                     \
  };                                                                              \
  static_assert(sizeof(args) <= 24 && std::is_trivially_copyable_v<args>, #name); \
  static_assert(sizeof(answer) <= 24 && std::is_trivially_copyable_v<answer>, #name);
ZEMRA_LINK_OPERATIONS(ZEMRA_LINK_OP_TRAITS)
#undef ZEMRA_LINK_OP_TRAITS

static_assert(sizeof(CallArgs) == 16 && offsetof(CallArgs, replyCapacity) == 8 &&
              offsetof(CallArgs, pairSeq) == 12);
static_assert(sizeof(TargetArgs) == 12 && offsetof(TargetArgs, pairSeq) == 8);
static_assert(sizeof(AllowArgs) == 16 && offsetof(AllowArgs, reserved1) == 12);
static_assert(sizeof(SetTimerArgs) == 16 && offsetof(SetTimerArgs, cookie) == 12);
static_assert(sizeof(PublishArgs) == 16 && offsetof(PublishArgs, word2) == 8 &&
              offsetof(PublishArgs, word3) == 12);
static_assert(sizeof(StartupWords) == 12 && offsetof(StartupWords, virtualTime) == 8);
static_assert(sizeof(RegionWords) == 12 && offsetof(RegionWords, size) == 8);
static_assert(sizeof(ReceiveReplyArgs) == 12 && offsetof(ReceiveReplyArgs, capacity) == 8);
static_assert(sizeof(AwaitReplyArgs) == 8 && offsetof(AwaitReplyArgs, callSeq) == 4);
static_assert(sizeof(DirectReplyWords) == 8 && offsetof(DirectReplyWords, inRing) == 4);
static_assert(sizeof(DroppedItemsArgs) == 16 && offsetof(DroppedItemsArgs, observer) == 4 &&
              offsetof(DroppedItemsArgs, count) == 12);

// One row of the table, for code that meets an operation by its number.
struct OperationInfo {
  Op op;
  std::string_view name;
  Rights rights;
};

inline constexpr OperationInfo kOperations[] = {
#define ZEMRA_LINK_OP_ROW(name, number, args, answer, rights) {Op::name, #name, rights},
    ZEMRA_LINK_OPERATIONS(ZEMRA_LINK_OP_ROW)
#undef ZEMRA_LINK_OP_ROW
};

// The row of a number that came over the wire, or null.
inline const OperationInfo* FindOperation(uint32_t number) {
  for (const OperationInfo& row : kOperations) {
    if (static_cast<uint32_t>(row.op) == number) return &row;
  }
  return nullptr;
}

// The operations whose payload is a message: to another object, or a reply.
inline constexpr bool CarriesMessage(Op op) {
  return op == Op::Call || op == Op::Send || op == Op::SendForReply || op == Op::Reply;
}

// The name of a call-table slot: the operation's, or the slots that the object host answers
// itself (they never reach the kernel).
inline std::string_view SlotName(KernelSlot slot) {
  switch (slot) {
    case KernelSlot::GrowHeap:
      return "GrowHeap";
    case KernelSlot::ExitEntry:
      return "ExitEntry";
    case KernelSlot::GetPageSize:
      return "GetPageSize";
    case KernelSlot::Trap:
      return "Trap";
    default:
      break;
  }
  const OperationInfo* row = FindOperation(static_cast<uint32_t>(slot));
  return row != nullptr ? row->name : std::string_view();
}

// Words <-> layout: the six header words hold the layout's bytes from the first word on.
template <class Layout>
void StoreWords(uint32_t (&words)[6], const Layout& layout) {
  static_assert(sizeof(Layout) <= sizeof words);
  std::memset(words, 0, sizeof words);
  if constexpr (!std::is_empty_v<Layout>) std::memcpy(words, &layout, sizeof layout);
}

template <class Layout>
Layout LoadWords(const uint32_t (&words)[6]) {
  static_assert(sizeof(Layout) <= sizeof words);
  Layout layout{};
  if constexpr (!std::is_empty_v<Layout>) std::memcpy(&layout, words, sizeof layout);
  return layout;
}

inline uint64_t JoinWords(uint32_t low, uint32_t high) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace zemra::link
