#pragma once
// Joining the segments of received files. A file larger than one resource
// arrives as several completed resources of one link, in order; each link
// has a file of its own, so that two senders' files never mix, and a
// partial file is dropped whole when its link closes, its transfer fails or
// a segment arrives out of turn, so that no file is saved with a hole in it.
//
// The receivers join on disk (IncomingFiles): each segment is appended to a
// temporary file as it completes, so that memory holds about one segment
// per transfer however large the file, and every segment is looked at
// before it is taken, so that a peer cannot fill the disk or run more
// transfers at once than the limits allow. ReceiveBuffers joins in memory,
// for callers that want the data itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quonet_cli/qncp/received_file.h"
#include "quonet_cli/qncp/wire_records.h"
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

// Free bytes for an unprivileged writer on the file system holding the
// directory; none when the system cannot tell.
std::optional<std::uint64_t> file_system_free_space(const std::filesystem::path& directory);

struct IncomingLimits {
  // Transfers in progress at once over all links; a further file is
  // refused. Generous for people sending files by hand.
  std::size_t max_transfers = 16;
  // What every transfer leaves free in the save directory's file system.
  std::uint64_t free_space_margin = 16ull << 20;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = file_system_free_space;
};

// Why an offered segment was refused.
enum class Refusal : std::uint8_t {
  // As many transfers as the limit are in progress.
  Busy,
  // Not the next segment of its link's transfer.
  OutOfTurn,
  // The save directory has no room for it.
  NoSpace,
  // No file can be made in the save directory.
  Unwritable,
  // A later segment of a transfer whose file could not be written.
  AfterFailedSave,
};

struct Refused {
  Refusal why = Refusal::OutOfTurn;
  // What to tell the user.
  std::string text;
};

class IncomingFiles {
 public:
  IncomingFiles(SaveOptions options, IncomingLimits limits = {});

  // Whether to take an advertised resource: a first segment opens a
  // transfer on its link (a partial file there is dropped) and makes its
  // temporary file, so that a directory that cannot hold one refuses the
  // offer before anything is received; a later one must be the next
  // segment of the transfer in progress, and each must fit the free space.
  // On a refusal the link's partial file is dropped.
  std::optional<Refused> admit(const quonet_core::node::event::ResourceAdvertised& offer);

  // A whole file not yet placed under its name.
  struct Finished {
    PartialFile file;
    std::optional<quonet_core::Bytes> metadata;
    SaveOptions options;
    // Syncs the file and moves it into place; the temporary file is gone
    // afterwards either way.
    std::expected<std::filesystem::path, quonet_std::WriteFileError> place();
  };

  struct Outcome {
    SegmentOutcome outcome = SegmentOutcome::MoreToCome;
    // Complete and placed there.
    std::optional<std::filesystem::path> saved;
    // Complete, for the caller to place (see place_elsewhere).
    std::optional<Finished> finished;
    // The write error's text; the transfer's file is gone.
    std::optional<std::string> error;
  };
  // Appends an incoming segment to its link's file; the last one places
  // the file under its name.
  Outcome add(quonet_core::node::event::ResourceCompleted segment);

  // Drops the link's transfer, its partial file and what is remembered of
  // a failed save on it.
  void discard(const quonet_core::link::LinkId& link_id);
  // Drops what the event ends: an incoming ResourceFailed or a LinkClosed.
  void on_event(const quonet_core::node::NodeEvent& event);

  // Keeps the partial files of the transfers in progress fresh
  // (PartialFile::keep_fresh); called about once a second at least.
  void keep_fresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // A whole file is handed back to be placed (Outcome::finished) instead
  // of being placed at once: the sync that placing takes may last long,
  // and a receiver serving others runs it elsewhere.
  void place_elsewhere() { place_here_ = false; }

  std::size_t in_progress() const { return transfers_.size() + finishing_.size(); }
  bool holds(const quonet_core::link::LinkId& link_id) const { return transfers_.contains(link_id); }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  struct Transfer {
    std::uint32_t segment_count = 0;
    // Position of the last segment admitted, and of the last appended.
    std::uint32_t admitted = 0;
    std::uint32_t joined = 0;
    // The resource hash of the last segment admitted.
    quonet_core::Hash32 admitted_hash{};
    // Made with the first segment's data.
    std::optional<PartialFile> file;
    // From the most recent segment that carried any.
    std::optional<quonet_core::Bytes> metadata;
  };

  SaveOptions options_;
  IncomingLimits limits_;
  bool place_here_ = true;
  std::filesystem::path directory_;
  // Appends the segment; the last one places the file.
  Outcome join(Transfer& transfer, quonet_core::node::event::ResourceCompleted& segment);

  std::map<quonet_core::link::LinkId, Transfer> transfers_;
  // A link's transfer whose segments are all admitted while the next file's
  // first segment is offered: the offer may be seen before the last
  // segment's completion, which still finishes it.
  std::map<quonet_core::link::LinkId, Transfer> finishing_;
  // Why a link's transfer failed to be written, until the link starts
  // another file or closes: its later segments are refused with it.
  std::map<quonet_core::link::LinkId, std::string> failed_;
};

}  // namespace quonet_cli::qncp
