// The HDLC deframer reads whatever a TCP peer, a local client or a serial
// line sends. Beyond memory errors this checks that feeding the stream whole,
// in arbitrary chunks or into reused buffers gives the same outcomes, that no
// frame passes the limit or the buffer outgrows it, and that every frame
// survives a round trip.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunked_feed.h"
#include "quonet_core/framing/hdlc.h"

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using namespace quonet_core::framing;

void hdlc_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Limits on both sides of the 600-byte initial buffer.
  std::size_t limit = ((std::size_t{data[0]} << 8) | data[1]) % 1200;
  ByteView stream(data + 2, size - 2);

  HdlcDeframer whole(limit);
  std::vector<HdlcOutcome> expected = hdlc_deframer_push(whole, stream);

  HdlcDeframer chunked(limit);
  std::vector<HdlcOutcome> got;
  feed_in_chunks(stream, static_cast<std::uint32_t>(size), [&](ByteView chunk) {
    hdlc_deframer_push(chunked, chunk, got);
    hdlc_fuzz_check(chunked.buffer_capacity() <= limit);
  });
  hdlc_fuzz_check(got == expected);
  hdlc_fuzz_check(whole.in_frame() == chunked.in_frame() && whole.escape() == chunked.escape() &&
                  whole.buffered_size() == chunked.buffered_size());

  // Into spent buffers handed back, of old content and other sizes.
  HdlcDeframer reusing(limit);
  std::vector<Bytes> buffers{Bytes(3, HDLC_FLAG), Bytes(900, HDLC_ESCAPE), Bytes()};
  std::vector<HdlcOutcome> reused;
  hdlc_deframer_push(reusing, stream, reused, buffers);
  hdlc_fuzz_check(reused == expected);

  Bytes framed;
  for (const auto& outcome : expected) {
    const Bytes* frame = std::get_if<Bytes>(&outcome);
    if (frame == nullptr) continue;
    hdlc_fuzz_check(!frame->empty() && frame->size() <= limit);
    hdlc_frame(*frame, framed);
    HdlcDeframer again(limit);
    auto back = hdlc_deframer_push(again, framed);
    hdlc_fuzz_check(back.size() == 1 && std::get_if<Bytes>(&back[0]) != nullptr &&
                    std::get<Bytes>(back[0]) == *frame);
  }
  return 0;
}
