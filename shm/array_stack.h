// ArrayStack<T>: a bounded stack of values in one array it owns. Overflow drops the value and
// underflow yields a zero value; both write two lines to std::cout instead of failing.
#pragma once

#include <cstdint>
#include <iostream>
#include <new>

template <typename T>
class ArrayStack {
 public:
  // A negative n, or an array that cannot be had, leaves a stack of capacity 0 with data
  // null and writes two lines.
  explicit ArrayStack(int n) : count(0), capacity(n > 0 ? static_cast<uint32_t>(n) : 0) {
    if (n >= 0) data = new (std::nothrow) T[capacity]();
    if (data == nullptr) {
      capacity = 0;
      Report("Error ! ArrayStack::ArrayStack( int n )", "\tCannot allocate memory");
    }
  }
  ~ArrayStack() { delete[] data; }
  ArrayStack(const ArrayStack&) = delete;
  ArrayStack& operator=(const ArrayStack&) = delete;

  void Push(const T& value) {
    if (count < capacity) [[likely]] {
      data[count++] = value;
      return;
    }
    Report("Error ! ArrayStack<T>::Push()", "\tCannot push any more data");
  }

  T Pop() {
    if (count == 0) [[unlikely]] {
      Report("Error ! ArrayStack<T>::Pop()", "\tNo data to pop out");
      return T{};
    }
    return data[--count];
  }

  uint32_t Count() const { return count; }
  uint32_t Capacity() const { return capacity; }
  // Entry i from the bottom. REQUIRES i < Count().
  const T& At(uint32_t i) const { return data[i]; }

 private:
  // Out of line, so that the error lines cost the hot paths nothing.
  [[gnu::noinline, gnu::cold]] static void Report(const char* what, const char* why) {
    std::cout << what << std::endl << why << std::endl;
  }

  uint32_t count;
  uint32_t capacity;
  T* data = nullptr;
};
