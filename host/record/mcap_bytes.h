// Little-endian fields in and out of MCAP records. ByteWriter appends; ByteReader reads from a
// span and turns every read past its end into a failed reader (ok() false, zeros out), so that
// a parser checks once per record instead of once per field.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace zemra::record {

// The CRC-32 that MCAP's records carry, going on from `crc` (0 to begin).
inline uint32_t Crc(std::span<const uint8_t> bytes, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Raw(&v, sizeof v); }
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void U64(uint64_t v) { Raw(&v, sizeof v); }
  // A string or byte array with its u32 length in front.
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size());
  }
  void Bytes(std::span<const uint8_t> b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b.data(), b.size());
  }
  void Raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  size_t size() const { return out_.size(); }
  // Overwrites a u32 written earlier at `at` (a length known only afterwards).
  void PatchU32(size_t at, uint32_t v) { std::memcpy(out_.data() + at, &v, sizeof v); }

 private:
  std::vector<uint8_t>& out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t U8() { return Fixed<uint8_t>(); }
  uint16_t U16() { return Fixed<uint16_t>(); }
  uint32_t U32() { return Fixed<uint32_t>(); }
  uint64_t U64() { return Fixed<uint64_t>(); }
  std::string String() {
    const std::span<const uint8_t> b = Bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::span<const uint8_t> Bytes() { return Take(U32()); }
  std::span<const uint8_t> Take(uint64_t size) {
    if (!ok_ || size > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    const std::span<const uint8_t> part = in_.subspan(at_, size);
    at_ += size;
    return part;
  }
  std::span<const uint8_t> Rest() { return Take(in_.size() - at_); }
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == in_.size(); }
  size_t at() const { return at_; }

 private:
  template <typename T>
  T Fixed() {
    T v{};
    const std::span<const uint8_t> b = Take(sizeof v);
    if (ok_) std::memcpy(&v, b.data(), sizeof v);
    return v;
  }

  std::span<const uint8_t> in_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace zemra::record
