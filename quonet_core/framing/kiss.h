#pragma once
// The KISS framing towards TNCs and VNode modems: FEND, a command byte, the
// payload with FEND and FESC escaped, FEND.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_core::framing {

inline constexpr std::uint8_t KISS_FEND = 0xC0;
inline constexpr std::uint8_t KISS_FESC = 0xDB;
inline constexpr std::uint8_t KISS_TFEND = 0xDC;
inline constexpr std::uint8_t KISS_TFESC = 0xDD;

// Replaces the content of `out` with one frame. The command byte is written
// as it is, so it must be below 0xC0 (a FEND or FESC there would break the
// frame); the payload is escaped.
void kiss_frame(std::uint8_t command, ByteView payload, Bytes& out);

struct KissFrame {
  std::uint8_t command = 0;
  Bytes payload;

  friend bool operator==(const KissFrame&, const KissFrame&) = default;
};

// Receive state of one byte stream. Payload bytes past the limit are dropped,
// so an over-long frame arrives cut to its first `limit` bytes.
class KissDeframer {
 public:
  explicit KissDeframer(std::size_t limit);

  std::size_t limit() const { return limit_; }
  bool in_frame() const { return in_frame_; }
  bool have_command() const { return have_command_; }
  bool escape() const { return escape_; }
  std::size_t buffered_size() const { return buffer_.size(); }
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  friend void kiss_deframer_push(KissDeframer& deframer, ByteView bytes, std::vector<KissFrame>& frames);

  void append_bounded(const std::uint8_t* data, std::size_t count);

  Bytes buffer_;
  std::size_t limit_;
  std::uint8_t command_ = 0;
  bool have_command_ = false;
  bool in_frame_ = false;
  bool escape_ = false;
};

KissDeframer new_kiss_deframer(std::size_t limit);

// Feeds received bytes and appends the frames they completed, in order.
void kiss_deframer_push(KissDeframer& deframer, ByteView bytes, std::vector<KissFrame>& frames);
std::vector<KissFrame> kiss_deframer_push(KissDeframer& deframer, ByteView bytes);

}  // namespace quonet_core::framing
