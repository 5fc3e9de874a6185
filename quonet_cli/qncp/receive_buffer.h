#pragma once
// Joining the segments of received files. A file larger than one resource
// arrives as several completed resources of one link, in order; each link
// has a buffer of its own, so that two senders' files never mix, and a
// buffer is dropped whole when its link closes, its transfer fails or a
// segment arrives out of turn, so that no file is saved with a hole in it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/link_id.h"
#include "quonet_core/node/node_event.h"

namespace quonet_cli::qncp {

// The segments of one file received so far.
struct ReceiveBuffer {
  quonet_core::Bytes data;
  // From the most recent segment that carried any.
  std::optional<quonet_core::Bytes> metadata;
  // Position of the last segment appended (0: none yet), of how many.
  std::uint32_t segments_in = 0;
  std::uint32_t segment_count = 0;
};

enum class SegmentOutcome : std::uint8_t {
  // Appended; the file has more segments.
  MoreToCome,
  // Appended and it was the last: the file is whole.
  Complete,
  // Not the segment expected next: it and the buffer were dropped.
  Discarded,
};

// Appends one incoming ResourceCompleted to the buffer. Position 1 starts a
// new file (whatever the buffer held); any other position is taken only
// when it follows the last one appended within the same segment count.
SegmentOutcome add_received_segment(ReceiveBuffer& buffer, quonet_core::node::event::ResourceCompleted segment);

// "Segment {}/{} received ({} bytes)\n", the verbose line of a file that has
// more segments to come.
std::string segment_received_text(const quonet_core::node::event::ResourceCompleted& segment);

// The buffers of all links a receiver serves.
class ReceiveBuffers {
 public:
  struct Outcome {
    SegmentOutcome outcome = SegmentOutcome::MoreToCome;
    // The whole file on Complete; the link's buffer is gone then.
    std::optional<ReceiveBuffer> file;
  };
  // Adds an incoming segment to its link's buffer.
  Outcome add(quonet_core::node::event::ResourceCompleted segment);
  // Drops the link's buffer: its transfer failed or the link closed.
  void discard(const quonet_core::link::LinkId& link_id);
  // Drops what the event ends: an incoming ResourceFailed or a LinkClosed.
  void on_event(const quonet_core::node::NodeEvent& event);

  bool holds(const quonet_core::link::LinkId& link_id) const { return buffers_.contains(link_id); }

 private:
  std::map<quonet_core::link::LinkId, ReceiveBuffer> buffers_;
};

}  // namespace quonet_cli::qncp
