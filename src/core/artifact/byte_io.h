// Little-endian byte writing and bounded reading for artifact payloads.
//
// Every value goes through memcpy into a local and is assembled from its
// bytes, so nothing depends on the host's alignment or byte order and no
// struct is ever cast over untrusted bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorlane {

using ByteSpan = std::span<const std::uint8_t>;
using ByteVector = std::vector<std::uint8_t>;

inline std::uint16_t load_u16_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(load_u32_le(p)) | (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}

inline float load_f32_le(const std::uint8_t* p) noexcept { return std::bit_cast<float>(load_u32_le(p)); }

inline void store_u16_le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32_le(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_f32_le(std::uint8_t* p, float v) noexcept { store_u32_le(p, std::bit_cast<std::uint32_t>(v)); }

// Appends little-endian values to a byte vector. Floats keep their exact bit
// pattern (NaN payloads and negative zero included).
class ByteWriter {
 public:
  explicit ByteWriter(ByteVector& out) noexcept : out_(out) {}

  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    out_.push_back(static_cast<std::uint8_t>(value));
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
  void bytes(ByteSpan data) { out_.insert(out_.end(), data.begin(), data.end()); }

 private:
  ByteVector& out_;
};

// A forward cursor over a payload. Decoders check the remaining length with
// their own messages before reading; the reads check again and throw a
// generic serialization error, so a missed check can never read out of
// bounds.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data, std::size_t position = 0) noexcept : data_(data), pos_(position) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return data_.size(); }
  std::size_t remaining() const noexcept { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  bool has(std::uint64_t count) const noexcept { return count <= remaining(); }

  std::uint8_t u8() { return *take(1); }
  std::uint16_t u16() { return load_u16_le(take(2)); }
  std::uint32_t u32() { return load_u32_le(take(4)); }
  std::uint64_t u64() { return load_u64_le(take(8)); }
  float f32() { return load_f32_le(take(4)); }
  ByteSpan bytes(std::size_t count) { return ByteSpan(take(count), count); }

 private:
  const std::uint8_t* take(std::size_t count) {
    if (!has(count)) throw CoreError::serialization("unexpected end of payload");
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += count;
    return p;
  }

  ByteSpan data_;
  std::size_t pos_;
};

// a + b and a * b in 64 bits, empty on overflow. Size computations over
// declared counts go through these so that a hostile count cannot wrap.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t result;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// A list length as the u32 count field of a payload. Lists of 2^32 entries
// or more cannot be represented; the writer refuses them with `message`.
inline std::uint32_t u32_count(std::size_t count, const char* message) {
  if (count > 0xFFFFFFFFull) throw CoreError::serialization(message);
  return static_cast<std::uint32_t>(count);
}

}  // namespace quorlane
