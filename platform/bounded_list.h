// OList<T, MaxSize>: a doubly linked list of at most MaxSize elements that never allocates.
// Elements, links and the chain of free places live in arrays inside the object; links are
// place indexes, -1 meaning none. Single-threaded.
//
// Results: PushBack 0 or 1 (full); PopFront, PopBack 0 or 2 (empty); Erase 0, 2 (empty) or 3
// (the place is -1 or not in use). A failing operation leaves the list unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

template <typename T, int32_t MaxSize>
class OList {
  static_assert(MaxSize > 0);

 public:
  class Iterator {
   public:
    Iterator() = default;
    Iterator(OList* list, int32_t place) : list_(list), place_(place) {}

    // The element at the place; at the end, the list's zeroed null element. An iterator that
    // belongs to no list prints three fatal lines and ends the object.
    T& operator*() const {
      if (list_ == nullptr) {
        std::printf("### FATAL ERROR ### %s\n", "OList<T,MaxSize>::Iterator::operator*()");
        std::printf("### FATAL ERROR ### %s\n", "UNINITIALIZED ITERATOR IS REFERRED.");
        std::printf("### FATAL ERROR ### EXCEPTION ...\n");
        std::fflush(stdout);
        std::abort();
      }
      if (place_ != -1) return list_->data[place_];
      list_->nullElement = T{};
      return list_->nullElement;
    }

    Iterator& operator++() {
      if (list_ == nullptr) {
        place_ = -1;
      } else if (place_ != -1) {
        place_ = list_->next[place_];
      }
      return *this;
    }

    int32_t Place() const { return place_; }
    bool operator==(const Iterator&) const = default;

   private:
    OList* list_ = nullptr;
    int32_t place_ = -1;
  };

  OList() {
    for (int32_t i = 0; i < MaxSize; ++i) {
      next[i] = i + 1 < MaxSize ? i + 1 : -1;
      prev[i] = kFreePlace;
    }
  }

  int32_t PushBack(const T& value) {
    if (count == MaxSize) return 1;
    int32_t p = freeHead;
    freeHead = next[p];
    if (count == 0) {
      head = tail = p;
      prev[p] = next[p] = -1;
    } else {
      next[tail] = p;
      prev[p] = tail;
      next[p] = -1;
      tail = p;
    }
    data[p] = value;
    ++count;
    return 0;
  }

  int32_t PopFront() {
    if (count == 0) return 2;
    --count;
    int32_t p = head;
    int32_t n = next[p];
    Free(p);
    head = n;
    if (n != -1) prev[n] = -1;
    if (count == 0) head = tail = -1;
    return 0;
  }

  int32_t PopBack() {
    if (count == 0) return 2;
    --count;
    int32_t p = tail;
    int32_t q = prev[p];
    if (q != -1) next[q] = -1;
    Free(p);
    tail = q;
    if (count == 0) head = tail = -1;
    return 0;
  }

  int32_t Erase(int32_t place) {
    if (count == 0) return 2;
    if (!InUse(place)) return 3;
    if (place == head) return PopFront();
    if (place == tail) return PopBack();
    next[prev[place]] = next[place];
    prev[next[place]] = prev[place];
    --count;
    Free(place);
    return 0;
  }

  Iterator Begin() { return Iterator(this, head); }
  Iterator End() { return Iterator(this, -1); }

  int32_t Count() const { return count; }
  int32_t Head() const { return head; }
  int32_t Tail() const { return tail; }
  int32_t FreeHead() const { return freeHead; }

 private:
  // prev of a free place; places in use hold a place or -1 there.
  static constexpr int32_t kFreePlace = -2;

  bool InUse(int32_t place) const {
    return place >= 0 && place < MaxSize && prev[place] != kFreePlace;
  }

  void Free(int32_t place) {
    next[place] = freeHead;
    prev[place] = kFreePlace;
    freeHead = place;
  }

  T data[MaxSize]{};
  int32_t prev[MaxSize];
  int32_t next[MaxSize];
  int32_t count = 0;
  int32_t head = -1;
  int32_t tail = -1;
  int32_t freeHead = 0;
  T nullElement{};
};
