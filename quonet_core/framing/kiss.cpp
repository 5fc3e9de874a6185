/*
 * Writes KISS frames and takes a received byte stream apart into frames again. Receiving is a
 * small state machine whose state stays in KissDeframer between pushes, so a frame, and even an
 * escape pair, may be split over two chunks. Each FEND resets that state, which is also how the
 * receiver finds its place again after noise. Runs of plain bytes are appended in one go.
 */
#include "quonet_core/framing/kiss.h"

#include <algorithm>
#include <cstring>

namespace quonet_core::framing {

void kiss_frame(std::uint8_t command, ByteView payload, Bytes& out) {
  out.clear();
  // Worst case: each payload byte doubles, plus two FENDs and the command, so 10 bytes take at
  // most 23.
  out.reserve(2 * payload.size() + 3);
  out.push_back(KISS_FEND);
  out.push_back(command);
  for (std::uint8_t b : payload) {
    if (b == KISS_FEND) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFEND);
    } else if (b == KISS_FESC) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(KISS_FEND);
}

// The whole limit is reserved up front, so appends never reallocate.
KissDeframer::KissDeframer(std::size_t limit) : limit_(limit) { buffer_.reserve(limit); }

KissDeframer new_kiss_deframer(std::size_t limit) { return KissDeframer(limit); }

void KissDeframer::append_bounded(const std::uint8_t* data, std::size_t count) {
  // The buffer never outgrows limit_, so this cannot wrap; once full, room is 0 and further bytes
  // are dropped.
  std::size_t room = limit_ - buffer_.size();
  buffer_.insert(buffer_.end(), data, data + std::min(count, room));
}

void kiss_deframer_push(KissDeframer& d, ByteView bytes, std::vector<KissFrame>& frames) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (!d.in_frame_) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, KISS_FEND, static_cast<std::size_t>(end - p)));
      if (p == nullptr) return;
    }
    std::uint8_t b = *p;
    if (b == KISS_FEND) {
      // A FEND both ends a frame and opens the next one.
      ++p;
      // FENDs in a row yield no frame, since no command came between them.
      if (d.in_frame_ && d.have_command_) {
        frames.push_back(KissFrame{d.command_, Bytes(d.buffer_.begin(), d.buffer_.end())});
      }
      d.in_frame_ = true;
      d.have_command_ = false;
      d.escape_ = false;
      d.buffer_.clear();
      continue;
    }
    if (!d.have_command_) {
      ++p;
      d.command_ = b;
      d.have_command_ = true;
      continue;
    }
    if (d.escape_) {
      ++p;
      d.escape_ = false;
      // A byte that is neither TFEND nor TFESC is kept as it is.
      std::uint8_t plain = b == KISS_TFEND ? KISS_FEND : b == KISS_TFESC ? KISS_FESC : b;
      d.append_bounded(&plain, 1);
      continue;
    }
    if (b == KISS_FESC) {
      ++p;
      d.escape_ = true;
      continue;
    }
    const std::uint8_t* q = p;
    while (q < end && *q != KISS_FEND && *q != KISS_FESC) ++q;
    d.append_bounded(p, static_cast<std::size_t>(q - p));
    p = q;
  }
}

std::vector<KissFrame> kiss_deframer_push(KissDeframer& deframer, ByteView bytes) {
  std::vector<KissFrame> frames;
  kiss_deframer_push(deframer, bytes, frames);
  return frames;
}

}  // namespace quonet_core::framing
