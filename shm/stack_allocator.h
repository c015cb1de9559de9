// StackAllocator<T,N>: N objects of type T built once, handed out last in, first out. The free
// slots' addresses sit on an ArrayStack; slot N-1 goes first and a slot given back is the next
// one handed out. Used by a class's own allocation operators (RCRegion's), never by holders.
//
// Contract: a slot is given back only after the object in it was destroyed, and only once.
// At teardown every free slot gets a fresh default T, so that destroying the array destroys
// each slot's object exactly once: the objects still alive in slots that were never given
// back are destroyed as themselves, the released ones are not torn down a second time.
#pragma once

#include <cstdint>
#include <new>

#include "shm/array_stack.h"

template <typename T, int N>
class StackAllocator {
 public:
  StackAllocator() : stack(N) {
    slots = new (std::nothrow) T[N];
    if (slots == nullptr) return;  // the owner's operators then serve every request elsewhere
    for (int i = 0; i < N; ++i) stack.Push(&slots[i]);
  }

  virtual ~StackAllocator() {
    if (slots == nullptr) return;
    for (uint32_t i = 0; i < stack.Count(); ++i) ::new (stack.At(i)) T();
    delete[] slots;
    slots = nullptr;
  }

  StackAllocator(const StackAllocator&) = delete;
  StackAllocator& operator=(const StackAllocator&) = delete;

  // The top free slot, or null when every slot is in use.
  T* Take() { return stack.Count() > 0 ? stack.Pop() : nullptr; }
  // REQUIRES: Owns(slot), its object destroyed, not given back since it was taken.
  void Give(T* slot) { stack.Push(slot); }

  // True when p lies inside the slot array.
  bool Owns(const void* p) const {
    if (slots == nullptr) return false;
    auto address = reinterpret_cast<uintptr_t>(p);
    return address >= reinterpret_cast<uintptr_t>(slots) &&
           address < reinterpret_cast<uintptr_t>(slots + N);
  }

  uint32_t FreeCount() const { return stack.Count(); }
  // Slot i of the array (null when the array could not be built). REQUIRES 0 <= i < N.
  T* Slot(int i) const { return slots == nullptr ? nullptr : slots + i; }
  // True when slot is on the free stack, that is it holds no live object handed out.
  bool IsFree(const T* slot) const {
    for (uint32_t i = 0; i < stack.Count(); ++i)
      if (stack.At(i) == slot) return true;
    return false;
  }

 private:
  ArrayStack<T*> stack;
  T* slots = nullptr;
};
