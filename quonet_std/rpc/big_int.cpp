/*
 * Converts integers between a sign with 32-bit limbs and int64, double, two's complement bytes and
 * decimal text. Builders that fill limbs finish with trim, and the other methods count on the form
 * it leaves: zero has no limbs and no sign, and more limbs mean a larger magnitude. That is why
 * to_i64 and the ordering look at the limb count before the limbs.
 */
#include "quonet_std/rpc/big_int.h"

#include <algorithm>
#include <cmath>

namespace quonet_std::rpc {

// The defaulted equality compares sign and limbs as stored, so a high zero limb or a signed zero
// left behind would make equal numbers differ.
void BigInt::trim() {
  while (!magnitude_.empty() && magnitude_.back() == 0) magnitude_.pop_back();
  if (magnitude_.empty()) negative_ = false;
}

BigInt BigInt::from_u64(std::uint64_t magnitude, bool negative) {
  BigInt v;
  v.negative_ = negative;
  v.magnitude_ = {static_cast<std::uint32_t>(magnitude), static_cast<std::uint32_t>(magnitude >> 32)};
  v.trim();
  return v;
}

BigInt BigInt::from_i64(std::int64_t value) {
  // Negating through unsigned keeps INT64_MIN exact.
  const bool negative = value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return from_u64(magnitude, negative);
}

BigInt BigInt::from_twos_complement(quonet_core::ByteView le) {
  BigInt v;
  if (le.empty()) return v;
  v.negative_ = (le.back() & 0x80) != 0;
  v.magnitude_.assign((le.size() + 3) / 4, 0);
  // A negative value's magnitude is its bytes inverted plus one.
  unsigned carry = 1;
  // Bytes 00 FF have the sign bit set: 00 inverts to FF, plus one gives 00 and a carry, then FF
  // inverts to 00 and takes the carry to 01. The magnitude is 0x0100, so the value is -256.
  for (std::size_t i = 0; i < le.size(); ++i) {
    unsigned byte = le[i];
    if (v.negative_) {
      byte = (~byte & 0xFF) + carry;
      carry = byte >> 8;
      byte &= 0xFF;
    }
    v.magnitude_[i / 4] |= static_cast<std::uint32_t>(byte) << (8 * (i % 4));
  }
  v.trim();
  return v;
}

BigInt BigInt::from_integral_double(double value) {
  BigInt v;
  if (value == 0 || !std::isfinite(value)) return v;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  // frexp returns a fraction in [0.5, 1), so scaling by 2^53 makes a whole number without
  // rounding. For 6.0 the fraction is 0.75 and the exponent 3; the shift is -50, which brings the
  // mantissa back to 6.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  if (shift < 0) {
    // The value has no fraction, so the bits shifted out are zero.
    mantissa >>= -shift;
    shift = 0;
  }
  v.negative_ = value < 0;
  const auto limb_shift = static_cast<std::size_t>(shift / 32);
  const int bit_shift = shift % 32;
  // A 53-bit mantissa moved up by at most 31 bits needs 84 bits, so three limbs from limb_shift on
  // hold it.
  v.magnitude_.assign(limb_shift + 3, 0);
  const unsigned __int128 wide = static_cast<unsigned __int128>(mantissa) << bit_shift;
  v.magnitude_[limb_shift] = static_cast<std::uint32_t>(wide);
  v.magnitude_[limb_shift + 1] = static_cast<std::uint32_t>(wide >> 32);
  v.magnitude_[limb_shift + 2] = static_cast<std::uint32_t>(wide >> 64);
  v.trim();
  return v;
}

quonet_core::Bytes BigInt::to_twos_complement() const {
  quonet_core::Bytes out;
  if (is_zero()) return out;
  for (std::uint32_t limb : magnitude_) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(limb >> (8 * i)));
  }
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  if (!negative_) {
    // A set top bit would read back as negative, so 128 goes out as 80 00.
    if (out.back() & 0x80) out.push_back(0x00);
    return out;
  }
  unsigned carry = 1;
  for (auto& byte : out) {
    const unsigned b = (~static_cast<unsigned>(byte) & 0xFF) + carry;
    carry = b >> 8;
    byte = static_cast<std::uint8_t>(b);
  }
  // The sign bit must show here too: -255 inverts to 01 and needs the extra FF, while -128 is
  // already the single byte 80.
  if (!(out.back() & 0x80)) out.push_back(0xFF);
  return out;
}

std::optional<std::int64_t> BigInt::to_i64() const {
  if (magnitude_.size() > 2) return std::nullopt;
  std::uint64_t m = 0;
  for (std::size_t i = magnitude_.size(); i-- > 0;) m = (m << 32) | magnitude_[i];
  if (!negative_) {
    if (m > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(m);
  }
  // The negative side reaches one further, to 2^63, which is INT64_MIN.
  if (m > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - m);
}

std::string BigInt::decimal_text() const {
  if (is_zero()) return "0";
  std::vector<std::uint32_t> rest = magnitude_;
  std::string digits;
  // Nine decimal digits per division keep the quadratic work small.
  while (!rest.empty()) {
    std::uint64_t remainder = 0;
    for (std::size_t i = rest.size(); i-- > 0;) {
      const std::uint64_t cur = (remainder << 32) | rest[i];
      rest[i] = static_cast<std::uint32_t>(cur / 1000000000u);
      remainder = cur % 1000000000u;
    }
    while (!rest.empty() && rest.back() == 0) rest.pop_back();
    // Inner groups keep their leading zeros; only the last group stops early. 1000000005 gives
    // remainder 5, written as 5 and eight zeros, then 1, and the reversal puts them in order.
    for (int i = 0; i < 9; ++i) {
      digits.push_back(static_cast<char>('0' + remainder % 10));
      remainder /= 10;
      if (rest.empty() && remainder == 0) break;
    }
  }
  if (negative_) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering magnitude = a.magnitude_.size() <=> b.magnitude_.size();
  for (std::size_t i = a.magnitude_.size(); magnitude == 0 && i-- > 0;) {
    magnitude = a.magnitude_[i] <=> b.magnitude_[i];
  }
  // Among negatives the larger magnitude is the smaller number, so the result is turned round.
  if (a.negative_) return 0 <=> magnitude;
  return magnitude;
}

}  // namespace quonet_std::rpc
