#include "quonet_cli/qncp/receive_buffer.h"

#include <cstdint>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_cli::qncp {

namespace ev = quonet_core::node::event;
namespace log = quonet_core::log;

namespace {

constexpr std::string_view TARGET = "quonet_cli::qncp";
// The most room taken ahead on the sender's word (its segment count); a
// larger file grows as it comes.
constexpr std::uint64_t MAX_FILE_RESERVE = 512ull << 20;

bool follows(const ReceiveBuffer& buffer, const ev::ResourceCompleted& segment) {
  if (segment.segment_index == 0 || segment.segment_index > segment.total_segments) return false;
  if (segment.segment_index == 1) return true;
  return buffer.segments_in != 0 && segment.total_segments == buffer.segment_count &&
         segment.segment_index == buffer.segments_in + 1;
}

}  // namespace

SegmentOutcome add_received_segment(ReceiveBuffer& buffer, ev::ResourceCompleted segment) {
  if (!follows(buffer, segment)) {
    log::messagef(TARGET, log::Level::Debug,
                  "Segment {}/{} of link {} does not follow segment {}/{}; dropping the partial file ({} bytes)",
                  segment.segment_index, segment.total_segments, quonet_core::link::debug_text(segment.link_id),
                  buffer.segments_in, buffer.segment_count, buffer.data.size());
    buffer = ReceiveBuffer{};
    return SegmentOutcome::Discarded;
  }
  if (segment.segment_index == 1) {
    buffer = ReceiveBuffer{};
    buffer.segment_count = segment.total_segments;
    const std::uint64_t whole = std::uint64_t{segment.total_segments} * segment.data.size();
    if (segment.total_segments > 1 && whole <= MAX_FILE_RESERVE) {
      // Every segment but the last is as long as the first: room for the
      // whole file now spares regrowing it, a copy of all received so far
      // at each doubling, on the thread that also reads the node's events.
      buffer.data.reserve(whole);
      buffer.data.assign(segment.data.begin(), segment.data.end());
    } else {
      // One move instead of a copy for the common whole file.
      buffer.data = std::move(segment.data);
    }
  } else {
    buffer.data.insert(buffer.data.end(), segment.data.begin(), segment.data.end());
  }
  if (segment.metadata) buffer.metadata = std::move(segment.metadata);
  buffer.segments_in = segment.segment_index;
  return buffer.segments_in == buffer.segment_count ? SegmentOutcome::Complete : SegmentOutcome::MoreToCome;
}

std::string segment_received_text(const ev::ResourceCompleted& segment) {
  return fmt::format("Segment {}/{} received ({} bytes)\n", segment.segment_index, segment.total_segments,
                     segment.data.size());
}

ReceiveBuffers::Outcome ReceiveBuffers::add(ev::ResourceCompleted segment) {
  const quonet_core::link::LinkId link_id = segment.link_id;
  auto& buffer = buffers_[link_id];
  Outcome result{add_received_segment(buffer, std::move(segment)), std::nullopt};
  if (result.outcome == SegmentOutcome::Complete) result.file = std::move(buffer);
  if (result.outcome != SegmentOutcome::MoreToCome) buffers_.erase(link_id);
  return result;
}

void ReceiveBuffers::discard(const quonet_core::link::LinkId& link_id) { buffers_.erase(link_id); }

void ReceiveBuffers::on_event(const quonet_core::node::NodeEvent& event) {
  if (const auto* failed = std::get_if<ev::ResourceFailed>(&event); failed && !failed->outgoing) {
    discard(failed->link_id);
  } else if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) {
    discard(closed->link_id);
  }
}

}  // namespace quonet_cli::qncp
