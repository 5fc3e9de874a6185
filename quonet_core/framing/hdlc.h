#pragma once
// The HDLC-like byte-stream framing of the stream interfaces (TCP, local
// shared instance, pipe, I2P, the radio board's serial line): a 0x7E flag
// before and after every frame, 0x7E and 0x7D inside escaped as 0x7D followed
// by the byte XOR 0x20.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_core::framing {

inline constexpr std::uint8_t HDLC_FLAG = 0x7E;
inline constexpr std::uint8_t HDLC_ESCAPE = 0x7D;
inline constexpr std::uint8_t HDLC_ESCAPE_MASK = 0x20;
// A deframer never holds more than this before a frame proves to need it, so
// a connection with a huge limit costs little until it actually sends big frames.
inline constexpr std::size_t HDLC_INITIAL_CAPACITY = 600;

// Replaces the content of `out` with one frame around `payload`; `out` is
// reserved at the worst-case size first, so a reused buffer stops allocating.
void hdlc_frame(ByteView payload, Bytes& out);
// The most bytes a frame around `payload_size` bytes can take: every byte
// escaped, and both flags.
constexpr std::size_t hdlc_frame_bound(std::size_t payload_size) { return 2 * payload_size + 2; }
// Writes the frame to `out`, which must have room for
// hdlc_frame_bound(payload.size()) bytes (all of which it may touch), and
// returns the frame's length: for a writer that keeps its own raw buffer and
// so need not zero-fill it first.
std::size_t hdlc_frame_into(ByteView payload, std::uint8_t* out);

// A frame that grew beyond the deframer's limit and was thrown away.
struct HdlcOversize {
  friend bool operator==(HdlcOversize, HdlcOversize) = default;
};

// What a push completed: a frame's unescaped bytes, or an oversize notice.
using HdlcOutcome = std::variant<Bytes, HdlcOversize>;

// Receive state of one byte stream. Bytes of an unfinished frame stay here
// between pushes, so a stream may be fed in chunks of any size.
class HdlcDeframer {
 public:
  // `limit` is the largest frame accepted, in unescaped bytes.
  explicit HdlcDeframer(std::size_t limit);

  std::size_t limit() const { return limit_; }
  bool in_frame() const { return in_frame_; }
  bool escape() const { return escape_; }
  std::size_t buffered_size() const { return size_; }
  std::size_t buffer_capacity() const { return capacity_; }

  // Forgets a partial frame, for a caller that knows the stream broke off.
  void reset();

 private:
  friend void hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes, std::vector<HdlcOutcome>& outcomes,
                                 std::vector<Bytes>* buffers);

  const std::uint8_t* take_frame_bytes(const std::uint8_t* p, const std::uint8_t* end,
                                       std::vector<HdlcOutcome>& outcomes, std::vector<Bytes>* buffers);
  void grow_for(std::size_t needed);
  void drop_oversize_frame(std::vector<HdlcOutcome>& outcomes);

  // Raw storage rather than a vector: bytes are written straight in without
  // zero-filling first, and growth is held to the limit exactly.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
  bool in_frame_ = false;
  bool escape_ = false;
};

HdlcDeframer new_hdlc_deframer(std::size_t limit);

// Feeds received bytes and appends to `outcomes`, in arrival order, what they
// completed. A caller that reuses `outcomes` allocates nothing per push beyond
// the frames themselves.
void hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes, std::vector<HdlcOutcome>& outcomes);
// The same, with each completed frame's bytes written into a buffer taken
// from the back of `buffers` while it holds any (spent frames handed back
// for reuse): a frame that fits one allocates nothing.
void hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes, std::vector<HdlcOutcome>& outcomes,
                        std::vector<Bytes>& buffers);
std::vector<HdlcOutcome> hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes);

}  // namespace quonet_core::framing
