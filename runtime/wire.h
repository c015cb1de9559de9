// Little-endian words in and out of byte buffers, through memcpy so that no cast breaks the
// aliasing rules. Messages are built and read with these alone.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "wire words are little-endian");

inline uint32_t ReadWord(const void* bytes, uint32_t index) {
  uint32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(bytes) + 4 * index, sizeof value);
  return value;
}

inline int32_t ReadSignedWord(const void* bytes, uint32_t index) {
  return static_cast<int32_t>(ReadWord(bytes, index));
}

inline void WriteWord(void* bytes, uint32_t index, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(bytes) + 4 * index, &value, sizeof value);
}

// Copies a whole layout struct out of a message, or into one.
template <typename Layout>
Layout LoadLayout(const void* bytes) {
  Layout layout;
  std::memcpy(&layout, bytes, sizeof layout);
  return layout;
}

template <typename Layout>
void StoreLayout(void* bytes, const Layout& layout) {
  std::memcpy(bytes, &layout, sizeof layout);
}
