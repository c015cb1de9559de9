// The rows of an image's entry table, and the entries that carry a message to an object's
// handler, so that no image writes its lifecycle rows or a "call, then ExitEntry" trampoline by
// hand:
//
//   MessageEntry<object, &Class::Method>  runs object.Method(...) and ends with ExitEntry
//   MessageEntry<&Function>               the same for a free function
//   LifecycleRows<object>()               rows 0 to 3, the four Handle operations of OObject
//   EntryRows(parts...)                   the parts in order, then the end row
//   OEntryTableFill                       a static that writes rows into entryTable
//   OwnEntryTable(rows, &count)           rows handed over by ZemraImageEntryTable
//
// A handler takes the message, or the message and its sender as the kernel names it. One that
// returns an OStatus has it replied {2, status} to the sender before the entry ends; any other
// result is dropped. The handler returns before ExitEntry runs, so none of its locals is left
// behind when ExitEntry leaves the entry without unwinding it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/lifecycle_event.h"
#include "runtime/object.h"

namespace entry_rows_internal {

template <typename Handler, typename... Bound>
void Run(Handler handler, const void* message, Bound&... bound) {
  if constexpr (std::is_invocable_v<Handler, Bound&..., const void*, OID>) {
    OID sender = kNoOID;
    if (GetMessageSender(&sender) != 0) sender = kNoOID;
    using Result = std::invoke_result_t<Handler, Bound&..., const void*, OID>;
    if constexpr (std::is_same_v<Result, OStatus>) {
      ReplyStatus(std::invoke(handler, bound..., message, sender));
    } else {
      std::invoke(handler, bound..., message, sender);
    }
  } else {
    static_assert(std::is_invocable_v<Handler, Bound&..., const void*>,
                  "a handler takes (const void* message) or (const void* message, OID sender)");
    using Result = std::invoke_result_t<Handler, Bound&..., const void*>;
    if constexpr (std::is_same_v<Result, OStatus>) {
      ReplyStatus(std::invoke(handler, bound..., message));
    } else {
      std::invoke(handler, bound..., message);
    }
  }
}

}  // namespace entry_rows_internal

template <auto& object, auto method>
void MessageEntry(const void* message) {
  entry_rows_internal::Run(method, message, object);
  ExitEntry();
}

template <auto function>
void MessageEntry(const void* message) {
  entry_rows_internal::Run(function, message);
  ExitEntry();
}

// How an object's destroy entry ends: by dropping the object's service entries at the service
// manager (OObject::HandleDestroy), or locally, for an object that registers none or that is
// the service manager itself.
enum class ODestroy { kDropServiceEntries, kLocal };

template <auto& object, ODestroy destroy = ODestroy::kDropServiceEntries>
constexpr std::array<OEntryPoint, 4> LifecycleRows() {
  OEntryFunction destroyEntry = destroy == ODestroy::kLocal
                                    ? &LocalDestroyEntry<object>
                                    : &LifecycleEntry<object, &OObject::HandleDestroy>;
  return {{{kInitializeSelector, &LifecycleEntry<object, &OObject::HandleInitialize>},
           {kStartSelector, &LifecycleEntry<object, &OObject::HandleStart>},
           {kStopSelector, &LifecycleEntry<object, &OObject::HandleStop>},
           {kDestroySelector, destroyEntry}}};
}

// The parts' rows in order, then the row {-1, StartupEntry} that ends every table.
template <std::size_t... N>
constexpr std::array<OEntryPoint, (N + ... + 0) + 1> EntryRows(
    const std::array<OEntryPoint, N>&... parts) {
  std::array<OEntryPoint, (N + ... + 0) + 1> rows{};
  auto at = rows.begin();
  ((at = std::copy(parts.begin(), parts.end(), at)), ...);
  *at = {-1, &StartupEntry};
  return rows;
}

// The common shape: the lifecycle rows, the image's own rows written in place, the end row.
template <std::size_t M, std::size_t N>
constexpr std::array<OEntryPoint, M + N + 1> EntryRows(const std::array<OEntryPoint, M>& first,
                                                       const OEntryPoint (&own)[N]) {
  return EntryRows(first, std::to_array(own));
}

// An application unit's table: built after the object (whose constructor asks the kernel for
// its OID), it writes the rows into entryTable before StartupEntry registers it.
class OEntryTableFill {
 public:
  template <std::size_t N>
  requires(N <= kEntryTableRows) explicit OEntryTableFill(const std::array<OEntryPoint, N>& rows) {
    std::copy(rows.begin(), rows.end(), entryTable);
  }
};

// For an image's ZemraImageEntryTable: its own rows and their number.
template <std::size_t N>
OEntryPoint* OwnEntryTable(std::array<OEntryPoint, N>& rows, int32_t* count) {
  *count = static_cast<int32_t>(N);
  return rows.data();
}
