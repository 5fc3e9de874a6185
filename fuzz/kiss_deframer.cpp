// The KISS deframer reads whatever a TNC or modem sends. Beyond memory errors
// this checks that feeding the stream whole or in arbitrary chunks gives the
// same frames, that payloads are cut at the limit and the buffer never grows,
// and that every frame survives a round trip through the writer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunked_feed.h"
#include "quonet_core/framing/kiss.h"

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using namespace quonet_core::framing;

void kiss_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t limit = ((std::size_t{data[0]} << 8) | data[1]) % 1200;
  ByteView stream(data + 2, size - 2);

  KissDeframer whole(limit);
  std::vector<KissFrame> expected = kiss_deframer_push(whole, stream);

  KissDeframer chunked(limit);
  std::vector<KissFrame> got;
  feed_in_chunks(stream, static_cast<std::uint32_t>(size), [&](ByteView chunk) {
    kiss_deframer_push(chunked, chunk, got);
    kiss_fuzz_check(chunked.buffer_capacity() == whole.buffer_capacity());
  });
  kiss_fuzz_check(got == expected);
  kiss_fuzz_check(whole.buffer_capacity() >= limit && whole.buffered_size() <= limit);
  kiss_fuzz_check(whole.in_frame() == chunked.in_frame() && whole.have_command() == chunked.have_command() &&
                  whole.escape() == chunked.escape() && whole.buffered_size() == chunked.buffered_size());

  Bytes framed;
  for (const auto& frame : expected) {
    // A FEND can never be taken as a command byte.
    kiss_fuzz_check(frame.command != KISS_FEND && frame.payload.size() <= limit);
    kiss_frame(frame.command, frame.payload, framed);
    KissDeframer again(limit);
    auto back = kiss_deframer_push(again, framed);
    kiss_fuzz_check(back.size() == 1 && back[0] == frame);
  }
  return 0;
}
