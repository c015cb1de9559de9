/*
 * Pins down two containers through their return codes, contents and the order in which freed slots
 * come back. For the list, 0 means done, 1 full, 2 empty and 3 a place not in use. A place freed
 * from the list is the next one taken, while a released identifier goes behind those still free.
 * Contents and PlaceOf walk the list with its iterators, so a broken forward link shows up as
 * wrong contents.
 */
#include "platform/bounded_list.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "platform/request_id_table.h"

namespace {

template <typename List>
std::vector<int> Contents(List& list) {
  std::vector<int> out;
  for (auto it = list.Begin(); it != list.End(); ++it) out.push_back(*it);
  return out;
}

// The place that holds the value.
template <typename List>
int32_t PlaceOf(List& list, int value) {
  // Returns the first match in list order, so a test needs distinct values to find a particular
  // element.
  for (auto it = list.Begin(); it != list.End(); ++it) {
    if (*it == value) return it.Place();
  }
  return -1;
}

using List4 = OList<int, 4>;

TEST(OListTest, FullListRefusesAPushAndStaysUnchanged) {
  OList<int, 32> list;
  std::vector<int> pushed;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(list.PushBack(100 + i), 0);
    pushed.push_back(100 + i);
  }
  // A free head of -1 marks the free chain as empty, which is the state in which a push must
  // return 1.
  EXPECT_EQ(list.FreeHead(), -1);
  EXPECT_EQ(list.PushBack(999), 1);
  EXPECT_EQ(list.Count(), 32);
  EXPECT_EQ(Contents(list), pushed);
}

TEST(OListTest, EmptyListRefusesPopsAndErase) {
  List4 list;
  EXPECT_EQ(list.PopFront(), 2);
  EXPECT_EQ(list.PopBack(), 2);
  // Place 0 is within range, but emptiness is reported first: the result is 2, not the 3 that a
  // non-empty list gives for an unused place.
  EXPECT_EQ(list.Erase(0), 2);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Head(), -1);
  EXPECT_EQ(list.Tail(), -1);
  EXPECT_EQ(list.FreeHead(), 0);
}

TEST(OListTest, RemovingTheOnlyElementEmptiesTheListAndFreesItsPlaceFirst) {
  using Remove = int32_t (*)(List4&);
  const Remove removals[] = {
      [](List4& l) { return l.PopFront(); },
      [](List4& l) { return l.PopBack(); },
      [](List4& l) { return l.Erase(l.Head()); },
  };
  for (Remove remove : removals) {
    // A fresh list for each removal puts the element at the same place. The pushes take places 0
    // and 1 and PopFront frees 0, so a free head of 1 afterwards shows that the place just freed
    // goes ahead of the older free one.
    List4 list;
    list.PushBack(1);
    list.PushBack(2);
    list.PopFront();  // the only element now sits at place 1
    ASSERT_EQ(list.Head(), 1);
    EXPECT_EQ(remove(list), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Head(), -1);
    EXPECT_EQ(list.Tail(), -1);
    EXPECT_EQ(list.FreeHead(), 1);
    EXPECT_TRUE(Contents(list).empty());
  }
}

TEST(OListTest, PopsTakeFromTheirEnd) {
  List4 list;
  for (int v : {1, 2, 3}) list.PushBack(v);
  EXPECT_EQ(list.PopFront(), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{2, 3}));
  EXPECT_EQ(list.PopBack(), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{2}));
}

TEST(OListTest, EraseInTheMiddleRelinksAndTheNextPushTakesTheFreedPlace) {
  List4 list;
  for (int v : {10, 20, 30}) list.PushBack(v);
  // Look the place up before erasing, since the value can no longer be found afterwards. The tail
  // check below then proves reuse: 40 sits where 20 was, yet comes last in list order.
  const int32_t middle = PlaceOf(list, 20);
  EXPECT_EQ(list.Erase(middle), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{10, 30}));
  EXPECT_EQ(list.Count(), 2);
  list.PushBack(40);
  EXPECT_EQ(list.Tail(), middle);
  EXPECT_EQ(Contents(list), (std::vector<int>{10, 30, 40}));
  // Walking back from the tail sees the same chain.
  EXPECT_EQ(list.PopBack(), 0);
  EXPECT_EQ(list.PopBack(), 0);
  EXPECT_EQ(Contents(list), (std::vector<int>{10}));
}

TEST(OListTest, EraseOfAPlaceNotInUseChangesNothing) {
  List4 list;
  for (int v : {1, 2}) list.PushBack(v);  // places 0 and 1; 2 and 3 are free
  list.PushBack(3);
  list.Erase(PlaceOf(list, 3));  // place 2 is free again, with stale links
  // Places 2 and 3 are in range but free; -1, 4, 100 and -7 lie outside 0 to 3. The list is not
  // empty, so the answer is 3 rather than 2.
  for (int32_t place : {-1, 2, 3, 4, 100, -7}) {
    EXPECT_EQ(list.Erase(place), 3) << place;
    EXPECT_EQ(Contents(list), (std::vector<int>{1, 2})) << place;
    EXPECT_EQ(list.FreeHead(), 2) << place;
  }
  // The free chain is intact: two more pushes fit, the third does not.
  EXPECT_EQ(list.PushBack(5), 0);
  EXPECT_EQ(list.PushBack(6), 0);
  EXPECT_EQ(list.PushBack(7), 1);
}

TEST(OListTest, EndIteratorYieldsAZeroElementAndStaysAtTheEnd) {
  List4 list;
  list.PushBack(5);
  *list.End() = 42;
  // The 42 written through the end iterator must not stick: a later read at the end yields 0
  // again.
  EXPECT_EQ(*list.End(), 0);
  auto end = list.End();
  ++end;
  EXPECT_EQ(end, list.End());
  auto it = list.Begin();
  ++it;
  EXPECT_EQ(it, list.End());
}

TEST(OListTest, IteratorWithoutAListAdvancesToTheEndOfNoList) {
  // Place 3 is given without a list, so advancing has no links to follow and must drop the place.
  // The result equals a default iterator but differs from a real list's end, so comparison takes
  // the list into account.
  List4::Iterator detached(nullptr, 3);
  ++detached;
  EXPECT_EQ(detached, List4::Iterator());
  EXPECT_NE(detached, List4().End());
}

TEST(OListDeathTest, IteratorWithoutAListPrintsThreeFatalLinesAndAborts) {
  List4::Iterator detached;
  // The statement runs in a child process, so redirecting its output leaves the test runner's own
  // alone. The expected text is a regular expression, hence the escaped asterisk and parentheses.
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the lines go to standard output; let the death test see them
        *detached;
      },
      "### FATAL ERROR ### OList<T,MaxSize>::Iterator::operator\\*\\(\\)\n"
      "### FATAL ERROR ### UNINITIALIZED ITERATOR IS REFERRED.\n"
      "### FATAL ERROR ### EXCEPTION ...\n");
}

TEST(ORequestIdTableTest, HandsOutIdentifiersInOrderAndReleasedOnesLast) {
  ORequestIdTable table;
  // Identifiers count up from the low 32 bits of the table's own address. The sum is done unsigned
  // so that it may wrap.
  const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&table));
  std::vector<int32_t> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(table.Acquire());
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(ids[i], static_cast<int32_t>(base + static_cast<uint32_t>(i)));
  EXPECT_EQ(table.Acquire(), -1);

  // With all 32 identifiers out, the two released here are the only free ones, and they return in
  // release order: 5 before 2.
  EXPECT_EQ(table.Release(ids[5]), StatusOk);
  EXPECT_EQ(table.Release(ids[2]), StatusOk);
  EXPECT_EQ(table.Acquire(), ids[5]);
  EXPECT_EQ(table.Acquire(), ids[2]);

  ORequestIdTable fresh;
  const int32_t first = fresh.Acquire();
  EXPECT_EQ(fresh.Release(first), StatusOk);
  // The released identifier queues behind the 31 not yet handed out, so it reappears on the 32nd
  // Acquire after its release.
  for (int i = 1; i < 32; ++i) EXPECT_NE(fresh.Acquire(), first) << i;
  EXPECT_EQ(fresh.Acquire(), first);
}

TEST(ORequestIdTableTest, ReleaseOfAnIdentifierNotInUseIsUnknown) {
  ORequestIdTable table;
  const int32_t id = table.Acquire();
  // The neighbouring identifier belongs to the table but has not been handed out. Neither this
  // refusal nor the second release of id may add a free entry, which the count of 32 confirms.
  EXPECT_EQ(table.Release(id + 1), StatusUnknownRequest);
  EXPECT_EQ(table.Release(id), StatusOk);
  EXPECT_EQ(table.Release(id), StatusUnknownRequest);
  EXPECT_EQ(table.FreeCount(), 32);
  EXPECT_EQ(table.UsedCount(), 0);
}

}  // namespace
