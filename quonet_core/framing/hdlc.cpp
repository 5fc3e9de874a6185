#include "quonet_core/framing/hdlc.h"

#include <algorithm>
#include <cstring>

namespace quonet_core::framing {

void hdlc_frame(ByteView payload, Bytes& out) {
  out.clear();
  out.reserve(2 * payload.size() + 2);
  out.push_back(HDLC_FLAG);
  for (std::uint8_t b : payload) {
    if (b == HDLC_FLAG || b == HDLC_ESCAPE) {
      out.push_back(HDLC_ESCAPE);
      out.push_back(b ^ HDLC_ESCAPE_MASK);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(HDLC_FLAG);
}

HdlcDeframer::HdlcDeframer(std::size_t limit) : limit_(limit) {
  buffer_.reserve(std::min(limit, HDLC_INITIAL_CAPACITY));
}

HdlcDeframer new_hdlc_deframer(std::size_t limit) { return HdlcDeframer(limit); }

void HdlcDeframer::reset() {
  buffer_.clear();
  in_frame_ = false;
  escape_ = false;
}

// The caller has checked that the bytes fit under the limit. Growth doubles
// for amortised appends but never reserves past the limit, so a deframer
// holds at most `limit` bytes of memory whatever the peer sends.
void HdlcDeframer::append_run(const std::uint8_t* data, std::size_t count) {
  std::size_t needed = buffer_.size() + count;
  if (needed > buffer_.capacity()) {
    buffer_.reserve(std::min(limit_, std::max(needed, 2 * buffer_.capacity())));
  }
  buffer_.insert(buffer_.end(), data, data + count);
}

void HdlcDeframer::drop_oversize_frame() {
  reset();
  if (buffer_.capacity() > HDLC_INITIAL_CAPACITY) {
    Bytes smaller;
    smaller.reserve(HDLC_INITIAL_CAPACITY);
    buffer_.swap(smaller);
  }
}

void hdlc_deframer_push(HdlcDeframer& d, ByteView bytes, std::vector<HdlcOutcome>& outcomes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (!d.in_frame_) {
      // Whatever precedes a flag cannot belong to a frame.
      p = static_cast<const std::uint8_t*>(std::memchr(p, HDLC_FLAG, static_cast<std::size_t>(end - p)));
      if (p == nullptr) return;
      ++p;
      d.in_frame_ = true;
      d.escape_ = false;
      d.buffer_.clear();
      continue;
    }
    std::uint8_t b = *p;
    if (b == HDLC_FLAG) {
      // A flag wins even over a pending escape. A closing flag leaves the
      // frame state: the next frame brings its own opening flag.
      ++p;
      d.escape_ = false;
      if (!d.buffer_.empty()) {
        outcomes.emplace_back(Bytes(d.buffer_.begin(), d.buffer_.end()));
        d.buffer_.clear();
        d.in_frame_ = false;
      }
      continue;
    }
    if (d.escape_) {
      ++p;
      d.escape_ = false;
      if (d.buffer_.size() >= d.limit_) {
        outcomes.emplace_back(HdlcOversize{});
        d.drop_oversize_frame();
        continue;
      }
      std::uint8_t plain = b ^ HDLC_ESCAPE_MASK;
      d.append_run(&plain, 1);
      continue;
    }
    if (b == HDLC_ESCAPE) {
      ++p;
      d.escape_ = true;
      continue;
    }
    // Copy a whole run of ordinary bytes at once rather than byte by byte.
    const std::uint8_t* q = p;
    while (q < end && *q != HDLC_FLAG && *q != HDLC_ESCAPE) ++q;
    std::size_t run = static_cast<std::size_t>(q - p);
    std::size_t room = d.limit_ - d.buffer_.size();
    if (run <= room) {
      d.append_run(p, run);
      p = q;
    } else {
      // The byte after `room` is the one that does not fit; the frame is
      // dropped and its rest skipped as bytes outside a frame.
      p += room + 1;
      outcomes.emplace_back(HdlcOversize{});
      d.drop_oversize_frame();
    }
  }
}

std::vector<HdlcOutcome> hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes) {
  std::vector<HdlcOutcome> outcomes;
  hdlc_deframer_push(deframer, bytes, outcomes);
  return outcomes;
}

}  // namespace quonet_core::framing
