/*
 * Joins the segments of received files, per link, either in memory or in temporary files on disk.
 * On disk, admit() checks an offer and reserves its place in a Transfer, add() matches the
 * completed segment to that Transfer, and join() writes it and finishes the file after the last
 * one. A Transfer's admitted position may run ahead of its joined position, because an offer can
 * be accepted before the previous segment completes. Failed incoming transfers and closed links
 * drop the link's state through on_event().
 */
#include "quonet_cli/qncp/receive_buffer.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_core/saturating.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::qncp {

namespace ev = quonet_core::node::event;
namespace log = quonet_core::log;

namespace {

constexpr std::string_view TARGET = "quonet_cli::qncp";

// After 2/5 only 3/5 continues the file; 4/5, 3/6 or a repeated 2/5 does not. Position 1 passes
// whatever the buffer holds, provided the count is not zero.
bool follows(const ReceiveBuffer& buffer, const ev::ResourceCompleted& segment) {
  if (segment.segment_index == 0 || segment.segment_index > segment.total_segments) return false;
  if (segment.segment_index == 1) return true;
  return buffer.segments_in != 0 && segment.total_segments == buffer.segment_count &&
         segment.segment_index == buffer.segments_in + 1;
}

// The link on which the event ends what is being received: an incoming
// transfer failed, or the link closed.
const quonet_core::link::LinkId* receiving_ended_on(const quonet_core::node::NodeEvent& event) {
  // A failed outgoing transfer says nothing about what the same link is receiving, so it is
  // ignored. The returned pointer refers into the event and lives no longer than it.
  if (const auto* failed = std::get_if<ev::ResourceFailed>(&event); failed && !failed->outgoing) {
    return &failed->link_id;
  }
  if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) return &closed->link_id;
  return nullptr;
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
    // Clears the metadata along with the data, so a new file without any does not inherit the
    // previous file's.
    buffer = ReceiveBuffer{};
    buffer.segment_count = segment.total_segments;
    // No room is taken ahead on the sender's word (its segment count): the
    // buffer grows only with what has arrived.
    buffer.data = std::move(segment.data);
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
  // Copied first, because the segment is moved away before the link is needed again for the erase.
  const quonet_core::link::LinkId link_id = segment.link_id;
  auto& buffer = buffers_[link_id];
  Outcome result{add_received_segment(buffer, std::move(segment)), std::nullopt};
  // The buffer must be moved out before the erase below destroys it. Erasing on Discarded also
  // removes the empty entry that the lookup may just have made.
  if (result.outcome == SegmentOutcome::Complete) result.file = std::move(buffer);
  if (result.outcome != SegmentOutcome::MoreToCome) buffers_.erase(link_id);
  return result;
}

void ReceiveBuffers::discard(const quonet_core::link::LinkId& link_id) { buffers_.erase(link_id); }

void ReceiveBuffers::on_event(const quonet_core::node::NodeEvent& event) {
  if (const auto* link_id = receiving_ended_on(event)) discard(*link_id);
}

std::optional<std::uint64_t> file_system_free_space(const std::filesystem::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 make 4096000 bytes free.
  return quonet_core::saturating_mul(std::uint64_t{info.f_bavail}, std::uint64_t{info.f_frsize});
}

// The directory is settled once, from the stored options, and used for the space check, the
// temporary files and the final placing alike.
IncomingFiles::IncomingFiles(SaveOptions options, IncomingLimits limits)
    : options_(std::move(options)), limits_(std::move(limits)), directory_(save_directory(options_.directory)) {}

// Returns nothing when the segment may be taken. The new transfer is recorded last, after the
// space check and the creation of its file, so a refused first segment leaves no entry behind.
std::optional<Refused> IncomingFiles::admit(const ev::ResourceAdvertised& offer) {
  const std::uint32_t index = offer.segment_index;
  const std::uint32_t count = offer.total_segments;
  auto refuse = [&](Refusal why, std::string text) {
    // Only the transfer in progress goes; a file in finishing_ can still complete, and a reason in
    // failed_ stays for later offers.
    transfers_.erase(offer.link_id);
    return std::optional<Refused>(Refused{why, std::move(text)});
  };
  if (index == 0 || index > count) {
    return refuse(Refusal::OutOfTurn, fmt::format("segment {}/{} does not exist", index, count));
  }
  auto found = transfers_.find(offer.link_id);
  if (index == 1) {
    // A first segment starts a new file, whatever the link had; a file
    // whose last segment is still to complete is kept to finish.
    if (found != transfers_.end()) {
      // All segments admitted means that just the completion may be outstanding. An unfinished
      // file falls through to the erase, which removes its temporary file.
      if (found->second.admitted == found->second.segment_count) {
        finishing_.insert_or_assign(offer.link_id, std::move(found->second));
      }
      transfers_.erase(found);
      found = transfers_.end();
    }
    failed_.erase(offer.link_id);
    // Files in finishing_ count as well, so one link can take up two places. The link's own
    // replaced transfer is already gone and does not count against it.
    if (in_progress() >= limits_.max_transfers) {
      return refuse(Refusal::Busy, fmt::format("{} transfers in progress already", in_progress()));
    }
  } else if (found == transfers_.end()) {
    if (auto failed = failed_.find(offer.link_id); failed != failed_.end()) {
      return refuse(Refusal::AfterFailedSave, fmt::format("segment {}/{} follows a file that could not be saved: {}",
                                                          index, count, failed->second));
    }
    return refuse(Refusal::OutOfTurn, fmt::format("segment {}/{} belongs to no transfer in progress", index, count));
  } else if (found->second.segment_count != count || found->second.admitted + 1 != index) {
    return refuse(Refusal::OutOfTurn, fmt::format("segment {}/{} does not follow segment {}/{}", index, count,
                                                  found->second.admitted, found->second.segment_count));
  }
  // What is joined already sits on disk; what must still fit are the
  // segments admitted and not yet written, this one among them.
  const std::uint32_t joined = found == transfers_.end() ? 0 : found->second.joined;
  const std::uint64_t segment_bound = std::min(offer.data_size, quonet_core::resource::RESOURCE_SEGMENT_SIZE);
  // With segment 4 offered and 2 joined, segments 3 and 4 must both fit: at 1 MiB each and a 16
  // MiB margin, 18 MiB. Exactly that much free space is enough.
  const std::uint64_t needed = quonet_core::saturating_add(
      quonet_core::saturating_mul(segment_bound, std::uint64_t{index - joined}), limits_.free_space_margin);
  // When the free space is unknown the check is skipped, and a full disk then shows as a write
  // error in join().
  if (const auto free = limits_.free_space(directory_); free && *free < needed) {
    return refuse(Refusal::NoSpace, fmt::format("not enough free space in {} for segment {}/{}",
                                                quonet_std::terminal_text(directory_.string()), index, count));
  }
  std::optional<PartialFile> file;
  if (index == 1) {
    auto made = PartialFile::create(directory_);
    if (!made) return refuse(Refusal::Unwritable, made.error().text());
    file.emplace(std::move(*made));
  }
  Transfer& transfer = found == transfers_.end() ? transfers_[offer.link_id] : found->second;
  // Set for a first segment only; a later one must keep the file that already holds the earlier
  // data.
  if (file) transfer.file = std::move(file);
  transfer.segment_count = count;
  transfer.admitted = index;
  transfer.admitted_hash = offer.resource_hash;
  return std::nullopt;
}

IncomingFiles::Outcome IncomingFiles::add(ev::ResourceCompleted segment) {
  const quonet_core::link::LinkId link_id = segment.link_id;
  // The admitted bound keeps out a segment that was never accepted: with 1 joined and 1 admitted,
  // segment 2 does not follow.
  const auto follows = [&](const Transfer& transfer) {
    return transfer.segment_count == segment.total_segments && transfer.joined + 1 == segment.segment_index &&
           segment.segment_index <= transfer.admitted;
  };
  // The link may have a newer transfer in transfers_ by now, with the same segment number due, so
  // the hash of the last admitted segment decides which file this one belongs to.
  if (auto finishing = finishing_.find(link_id);
      finishing != finishing_.end() && finishing->second.admitted_hash == segment.resource_hash) {
    // Taken out of the map first; if the segment does not follow, leaving this scope destroys the
    // transfer and its temporary file.
    Transfer transfer = std::move(finishing->second);
    finishing_.erase(finishing);
    if (!follows(transfer)) return Outcome{SegmentOutcome::Discarded, std::nullopt, std::nullopt, std::nullopt};
    return join(transfer, segment);
  }
  auto found = transfers_.find(link_id);
  if (found == transfers_.end() || !follows(found->second)) {
    // A mismatch with an existing transfer drops it even for a first segment, as only admit() may
    // replace a file in progress.
    if (found != transfers_.end() || segment.segment_index != 1 || segment.total_segments == 0) {
      log::messagef(TARGET, log::Level::Debug, "Segment {}/{} of link {} is out of turn; dropping its transfer",
                    segment.segment_index, segment.total_segments, quonet_core::link::debug_text(link_id));
      transfers_.erase(link_id);
      return Outcome{SegmentOutcome::Discarded, std::nullopt, std::nullopt, std::nullopt};
    }
    // A first segment taken without an admission (a strategy that takes
    // every offer) still joins: it is one segment, already in memory.
    found = transfers_.try_emplace(link_id).first;
    found->second.segment_count = segment.total_segments;
    found->second.admitted = 1;
  }
  Outcome outcome = join(found->second, segment);
  // The erase waits until join() is done, because join() works on the map's own entry.
  if (outcome.outcome != SegmentOutcome::MoreToCome) transfers_.erase(link_id);
  // Remembered so that admit() can refuse the rest of the file with the real cause. A failed last
  // segment reports Complete and has no successors to refuse.
  if (outcome.error && outcome.outcome == SegmentOutcome::Discarded) failed_.insert_or_assign(link_id, *outcome.error);
  return outcome;
}

// Relies on add() having checked that the segment is the next one. A failure here destroys the
// temporary file, since a file missing one segment cannot be continued.
IncomingFiles::Outcome IncomingFiles::join(Transfer& transfer, ev::ResourceCompleted& segment) {
  const std::uint32_t index = segment.segment_index;
  auto fail = [&](const quonet_std::WriteFileError& error, SegmentOutcome outcome) {
    transfer.file.reset();
    return Outcome{outcome, std::nullopt, std::nullopt, error.text()};
  };
  // Empty when the segment came without an admission, as admit() otherwise made the file.
  if (!transfer.file) {
    auto made = PartialFile::create(directory_);
    if (!made) return fail(made.error(), SegmentOutcome::Discarded);
    transfer.file.emplace(std::move(*made));
  }
  const bool last = index == transfer.segment_count;
  if (auto appended = transfer.file->append(segment.data); !appended) {
    // The last segment is Complete even if writing fails: nothing more will come, and the error
    // text tells that the file was not saved.
    return fail(appended.error(), last ? SegmentOutcome::Complete : SegmentOutcome::Discarded);
  }
  if (segment.metadata) transfer.metadata = std::move(segment.metadata);
  // Advanced only after the write succeeded, because admit() takes joined segments as already
  // using disk space.
  transfer.joined = index;
  if (!last) return Outcome{SegmentOutcome::MoreToCome, std::nullopt, std::nullopt, std::nullopt};

  // A copy, as the stored options serve later files too.
  SaveOptions options = options_;
  options.directory = directory_;
  Finished finished{std::move(*transfer.file), std::move(transfer.metadata), std::move(options)};
  // The moved-from file would still count as present, so the optional is emptied.
  transfer.file.reset();
  if (!place_here_) return Outcome{SegmentOutcome::Complete, std::nullopt, std::move(finished), std::nullopt};
  auto placed = finished.place();
  if (!placed) return Outcome{SegmentOutcome::Complete, std::nullopt, std::nullopt, placed.error().text()};
  return Outcome{SegmentOutcome::Complete, std::move(*placed), std::nullopt, std::nullopt};
}

// The view borrows this object's metadata, which must outlive the call. Placing closes the file on
// success and failure alike, so a second call fails with EBADF.
std::expected<std::filesystem::path, quonet_std::WriteFileError> IncomingFiles::Finished::place() {
  std::optional<quonet_core::ByteView> view;
  if (metadata) view = quonet_core::ByteView(*metadata);
  return file.place(view, options);
}

void IncomingFiles::discard(const quonet_core::link::LinkId& link_id) {
  // Destroying a partial file waits for its sync under way before removing it, so this can block
  // for a while.
  transfers_.erase(link_id);
  finishing_.erase(link_id);
  failed_.erase(link_id);
}

void IncomingFiles::keep_fresh(std::chrono::steady_clock::time_point now) {
  // Files awaiting their last completion are included, or they could age into looking abandoned.
  for (auto* transfers : {&transfers_, &finishing_}) {
    for (auto& [link, transfer] : *transfers) {
      if (transfer.file) transfer.file->keep_fresh(now);
    }
  }
}

void IncomingFiles::on_event(const quonet_core::node::NodeEvent& event) {
  if (const auto* link_id = receiving_ended_on(event)) discard(*link_id);
}

}  // namespace quonet_cli::qncp
