// The ends page: one page of shared memory that the kernel writes and every object host maps
// read-only (it comes with the answer to FinishStartup). Its first word counts the objects
// that have ended or begun to unload, so that an object host can tell, without asking, that
// no object it holds send credit for (operations.h, SendWords) has gone since the credit was
// given. The word only grows; it is written and read with atomic operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemra::link {

inline constexpr size_t kEndsPageBytes = 4096;

// Layout: word 0 the count of ends; word 1 nonzero while the kernel holds the run (no host
// starts a direct message then, direct_ring.h); word 2 nonzero while the kernel waits to hear
// that direct messages have ended (the watching word, below); word 3 nonzero while some
// message sink wants the bytes of each message (tap_ring.h); the rest of the page is zero.
//
// A step to the next message: exactly one message runs to its end, on either road, and at
// most one starts. The road stays held for the whole step. A message that runs as the step
// begins (not waiting on a reply) is the step's own: no token goes up, and its end ends the
// step; should it go on to wait, the token goes up then (and the next message starts). When
// none runs, the kernel puts one token on the busy page (busy_page.h, stepToken = 1). While
// held, a host starts a direct record only by taking that token first (one compare-and-swap,
// 1 -> 0), and the kernel takes the same token before it hands out a message of its own road
// (and then only to an object that runs nothing, so that nothing waits handed over ahead);
// whoever loses the swap starts nothing. The host that took it wakes the kernel once the
// record's tap record is written. The step ends at the first end the kernel hears (a tap
// record drained, an EntryDone): it takes the token back before the sinks hear of that end,
// and holds the run again. The kernel looks at what runs before it drains the taps, as a host
// writes a tap record before its status page shows it idle: an end the look missed is heard
// then, before any token goes up. A message of the kernel's road numbered N among its
// sender's direct records is not handed out while the record that the ring's reader takes
// next is numbered before N (that one runs first, in a step of its own); once only records
// numbered after N are left, N goes next. A run without a step pays one load of held per
// look.
// A step is one message and what it needs to end. What the message that took the token waits
// on (its Call's delivery to the callee, whatever waits there before it, and down the chain
// what those Call in turn) belongs to the step: the kernel hands it out without a token, and
// the step ends with the message that took the token, not with an end it waits on (the sinks
// hear of those marked so, message_tap.h). A Call made while the road is held takes the
// kernel's road, so that the kernel sees the wait; a Send only queues, for a step of its own.
// A Call that would close a waiting cycle fails as always. The rule for a message that ran as
// the step began and goes on to wait stays as above.
// What the step needs on the direct road: the records that the callee must run before a Call
// of the step (its sender's numbering above) run, ahead of the handed message as ever; a
// message that the callee runs already goes on with the step, its end too; and a direct Call
// under way when the pause came (its caller waits on it, its callee has not begun it) is the
// step's once the chain of waits reaches it: the kernel tells the callee's host (a Direct
// frame, StepRecords) to run that caller's records up to and with the Call while held, without
// a token. A pause alone lets no such Call start, as it holds one on the kernel's road: only a
// step that needs it does, or the run going on (host/kernel/core_step.cpp).
//
// How the kernel waits for the end of direct messages without being woken by each one. The
// busy page (busy_page.h) counts records over all hosts; every access named below is a
// sequentially consistent atomic operation but those of held (stored with release, read with
// acquire: only its order against the tail and the ended word counts), and the steps on each
// side keep this order:
//   sender    S1 raise unfinished; S2 publish the record (the ring's head). When it was not
//                published after all (a full or bad ring), lower unfinished as R3 does.
//   receiver  R1 raise its status page's held; R2 take the record (the ring's tail); run it;
//             R3 raise ended, lower unfinished, and if that made it zero, read watching;
//             R4 lower held; R5 if R3 read it set, wake the kernel (its link's eventfd).
//             A receiver that goes on to its next record at once, on a run that is not held,
//             may leave R3 to R5 for later and do them once for a run of such records (a
//             bounded one), before it looks at anything else: held keeps those records
//             meanwhile, as it keeps the one in entry, and then drops by as many.
//   kernel    K1 set watching, for as long as it waits for the end (RunUntilIdle);
//             K2 look at every ring once (head against tail), then at every status page's
//                held, between two reads of ended; K3 read unfinished;
//             K4 when K2 saw records and K3 read more than zero, sleep until woken.
// Why no wake-up is lost: K1 comes before K3, and R3's lowering before its read. If K3 read
// more than zero, the lowering to zero that ends those records comes after K3, so its read
// of watching comes after K1 and sees it set: that host wakes the kernel (R5). The wake-up
// is an eventfd write, which stays readable until the kernel reads its link again, and the
// kernel looks again (K2) after every read of its links, so a wake-up that lands while it is
// awake is not lost either.
// Why K2 is read between two reads of ended: K2 looks at one ring and one page at a time, so
// a sender can write a record into a ring already looked at and go idle before its own page
// is looked at. (A record taken meanwhile is seen in its ring or in its receiver's held: the
// rings come before the pages, and R1 before R2.) A sender writes a record only inside an
// entry of its own: a direct one, which raises ended (R3) before its host looks idle (R4), or
// one of the kernel's road, which the kernel sees. So an ended word that did not move while
// every host looked idle means no record was unfinished at the first read; a kernel that
// trusted a look that moved would stop watching, or end its wait, with records in flight
// (its wait then stalled: no host lowers the count to zero while the kernel watches, and
// nothing else wakes it).
// Records counted and never ended keep unfinished above zero. Those of a receiver that died
// or unloaded the kernel takes off as it handles that end, when its host is gone: what its
// rings still hold, and the record it was running. The rest (a ring that its receiver dropped
// because a sender scribbled on it, a record published just as its ring closed) it forgets
// once the run is quiet, when no host touches the count, and until then looks again every
// 100 ms. A host that lies in the count delays only the kernel's hearing of the end, by as
// long. In virtual time no host has the page: the kernel hands out every record's turn, hears
// its end, and wakes each direct caller once its reply is written (host/kernel/core_turns.cpp). A host that could not map it counts nothing and wakes a watching kernel
// whenever it runs out of records. A kernel that sees records while the count is zero has no
// wake-up promised, and looks again within 5 ms.
struct EndsPage {
  uint32_t ends;
  uint32_t held;
  uint32_t watching;
  uint32_t tapBytes;
};
static_assert(offsetof(EndsPage, ends) == 0 && offsetof(EndsPage, held) == 4 &&
              offsetof(EndsPage, watching) == 8 && offsetof(EndsPage, tapBytes) == 12 &&
              sizeof(EndsPage) <= kEndsPageBytes);

inline uint32_t ReadEnds(const EndsPage* page) {
  return __atomic_load_n(&page->ends, __ATOMIC_ACQUIRE);
}

inline bool ReadHeld(const EndsPage* page) {
  return __atomic_load_n(&page->held, __ATOMIC_ACQUIRE) != 0;
}
inline bool ReadWatching(const EndsPage* page) {
  return __atomic_load_n(&page->watching, __ATOMIC_SEQ_CST) != 0;
}
inline bool ReadTapBytes(const EndsPage* page) {
  return __atomic_load_n(&page->tapBytes, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace zemra::link
