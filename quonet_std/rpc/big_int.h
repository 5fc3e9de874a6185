#pragma once
// Integers of any size, as the pickle encoding carries them. Only what the
// RPC values need: exact comparison (also against doubles), decimal text and
// the little-endian two's complement of pickle's LONG opcodes.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_std::rpc {

class BigInt {
 public:
  BigInt() = default;
  static BigInt from_i64(std::int64_t value);
  // The magnitude with a sign; a negative zero is zero.
  static BigInt from_u64(std::uint64_t magnitude, bool negative);
  // Little-endian two's complement of any length; no bytes is zero.
  static BigInt from_twos_complement(quonet_core::ByteView le);
  // A finite double without a fraction, exactly.
  static BigInt from_integral_double(double value);

  // The fewest little-endian two's complement bytes that hold the value (no
  // bytes for zero), as pickle's LONG1 and LONG4 carry it.
  quonet_core::Bytes to_twos_complement() const;
  std::optional<std::int64_t> to_i64() const;
  std::string decimal_text() const;

  bool is_negative() const { return negative_; }
  bool is_zero() const { return magnitude_.empty(); }

  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);
  friend bool operator==(const BigInt& a, const BigInt& b) = default;

 private:
  void trim();

  bool negative_ = false;
  // Little-endian 32-bit limbs without high zero limbs; empty for zero.
  std::vector<std::uint32_t> magnitude_;
};

}  // namespace quonet_std::rpc
