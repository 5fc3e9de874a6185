#pragma once
// The receiving end of a resource transfer: which parts to ask for next, how
// arriving parts are matched against the part map, when to give up waiting,
// and how the finished stream becomes the data and its proof. Pure state:
// every operation takes the time and returns the bytes the node must send.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"
#include "quonet_core/hash.h"
#include "quonet_core/resource/advertisement.h"
#include "quonet_core/resource/payload.h"
#include "quonet_core/resource/status.h"
#include "quonet_core/resource/window.h"

namespace quonet_core::resource {

// Consecutive timeouts without progress that end a transfer.
inline constexpr std::uint64_t INCOMING_MAX_RETRIES = 16;

// Flag byte of a part request.
inline constexpr std::uint8_t PART_REQUEST_MORE = 0x00;
inline constexpr std::uint8_t PART_REQUEST_EXHAUSTED = 0xFF;

// The parts of a transfer as they arrive, all in one buffer: part i starts
// at i times the stride (the part size), so that a part costs no allocation
// of its own and the finished token lies in order for decryption. The
// buffer's room for a segment is reserved when the stride is set but only
// filled up to the highest part stored.
class ReceivedParts {
 public:
  // Slots, stored or not.
  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  // New slots start empty.
  void resize(std::size_t count) { lengths_.resize(count, ABSENT); }
  // Sets the stride, before any part is stored: the part size, fixed for
  // the transfer when it starts.
  void set_stride(std::size_t stride);
  std::size_t stride() const { return stride_; }

  bool has(std::size_t index) const { return lengths_[index] != ABSENT; }
  // The part in slot `index`, none while it has not arrived.
  std::optional<ByteView> operator[](std::size_t index) const {
    if (!has(index)) return std::nullopt;
    return ByteView(bytes_.data() + index * stride_, lengths_[index]);
  }
  // Stores a part of at most the stride's length.
  void store(std::size_t index, ByteView part);

 private:
  static constexpr std::uint32_t ABSENT = 0xFFFFFFFF;
  Bytes bytes_;
  std::vector<std::uint32_t> lengths_;
  std::size_t stride_ = 0;
};

// The token opened ahead over the parts that arrived in order, all but its
// last bytes: when the last part comes, assemble_resource only finishes it
// instead of reading the whole segment again.
struct IncomingAssembly {
  // The token key it was opened with; another key starts over.
  std::array<std::uint8_t, 64> key{};
  TokenOpenStream stream;
  // The payload's hash so far, for uncompressed resources, whose payload is
  // the plaintext itself. Thrown away unless the MAC holds.
  std::optional<Sha256OfPrefix> payload_hash;
  // Payload bytes in payload_hash.
  std::size_t hashed = 0;
  // Parts given to the stream: all before this one.
  std::size_t next_part = 0;
};

// Where a resource keeps its opening ahead. A copy of a resource (whole
// links are copied, in tests for one) starts without it and assembles by the
// whole-segment path, with the same outcome: the opening ahead saves time
// and decides nothing.
struct IncomingAheadSlot : std::optional<IncomingAssembly> {
  IncomingAheadSlot() = default;
  IncomingAheadSlot(IncomingAheadSlot&&) = default;
  IncomingAheadSlot& operator=(IncomingAheadSlot&&) = default;
  IncomingAheadSlot(const IncomingAheadSlot&) : std::optional<IncomingAssembly>() {}
  IncomingAheadSlot& operator=(const IncomingAheadSlot&) {
    reset();
    return *this;
  }
};

struct IncomingResource {
  // Set whenever a part request is produced.
  std::optional<std::uint64_t> last_request_time;
  ReceivedParts parts;
  std::vector<std::optional<PartHash>> hashmap;
  std::optional<Bytes> request_id;
  Hash32 resource_hash{};
  Hash32 first_segment_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  // Filled hashmap slots.
  std::uint64_t hashmap_height = 0;
  // The first part not yet received.
  std::uint64_t consecutive_height = 0;
  ResourceWindow window;
  std::uint64_t round_parts = 0;
  std::uint64_t round_bytes = 0;
  // Parts asked for by the current request and not yet received.
  std::uint64_t outstanding = 0;
  // The last received part or (re)request.
  std::uint64_t last_progress_time = 0;
  // The last four gaps between parts, in ms; the counter runs 0..7, then
  // cycles 4..7 so that it still tells how many slots hold samples.
  std::array<std::uint16_t, 4> gap_ring{};
  std::uint8_t gap_count = 0;
  // Bytes per second measured from the wait for a round's first part.
  std::uint64_t first_part_rate = 0;
  // Consecutive timeouts without progress.
  std::uint64_t retries = 0;
  std::uint64_t part_size = 0;
  RandomHash random_hash{};
  std::uint32_t part_count = 0;
  std::uint32_t segment_index = 0;
  std::uint32_t total_segments = 0;
  ResourceFlags flags;
  // Wrapping 32-bit ms.
  std::uint32_t last_part_arrival = 0;
  bool part_arrived = false;
  bool waiting_for_hmu = false;
  // Parts stored so far, and their bytes.
  std::uint64_t received_count = 0;
  std::uint64_t received_bytes = 0;
  // Present once the resource assembled and verified.
  std::optional<Hash32> proof;
  ResourceWindowPolicy policy = ResourceWindowPolicy::Current;
  ResourceStatus status = ResourceStatus::Transferring;
  // Present once advance_resource_assembly found the first part.
  IncomingAheadSlot ahead;
};

struct IncomingStart {
  IncomingResource resource;
  // The first part request.
  Bytes request;
};

// `part_size` is the link MTU minus 36; `size_limit` the node's largest
// accepted transfer size.
std::expected<IncomingStart, ResourceError> new_incoming_resource(const ResourceAdvertisement& adv,
                                                                  std::uint64_t part_size, std::uint64_t now_ms,
                                                                  std::uint64_t size_limit,
                                                                  ResourceWindowPolicy policy);

enum class PartOutcome : std::uint8_t {
  // Stored; nothing to send yet.
  Accepted,
  // Stored, and the round is over: send `request`.
  Request,
  // Stored, and it was the last: the resource is ready to assemble.
  Complete,
  // Not stored: nothing matched, or the resource no longer takes parts.
  Rejected,
};

struct ReceivedPart {
  PartOutcome outcome = PartOutcome::Rejected;
  Bytes request;  // PartOutcome::Request only
};

ReceivedPart receive_resource_part(IncomingResource& res, ByteView part, std::uint64_t now_ms);

// The part request for the missing parts of the current window. Resets the
// round counters; the caller records the request time.
Bytes request_next_parts(IncomingResource& res);

// A decoded hashmap update: entry k of `hashes` belongs to part
// segment * 74 + k; a trailing remainder of fewer than 4 bytes is no entry.
struct HashmapUpdate {
  std::uint64_t segment = 0;
  ByteView hashes;
};

// Decodes a decrypted hashmap update for the resource `resource_hash`;
// InvalidHashmap on anything malformed or meant for another resource. The
// view points into `payload`.
std::expected<HashmapUpdate, ResourceError> parse_hashmap_update(ByteView payload, const Hash32& resource_hash);

// Fills the slots the update carries and returns the next part request. A
// refused update leaves the resource as it was.
std::expected<Bytes, ResourceError> apply_hashmap_update(IncomingResource& res, std::uint64_t now_ms, ByteView payload);

// The current part request again when the sender repeats its advertisement
// before any part has arrived; none otherwise.
std::optional<Bytes> rerequest_parts(IncomingResource& res, const Hash32& advertised_hash, std::uint64_t now_ms);

// How long to wait for progress before asking again. `rtt_ms` is the link's
// effective RTT; `delay_allowance_a` counts once per window slot,
// `delay_allowance_b` once.
std::uint64_t part_timeout_ms(const IncomingResource& res, std::uint64_t rtt_ms, std::uint64_t delay_allowance_a,
                              std::uint64_t delay_allowance_b);

// When check_incoming_timeout must run next; none unless transferring.
std::optional<std::uint64_t> incoming_deadline(const IncomingResource& res, std::uint64_t rtt_ms,
                                               std::uint64_t delay_allowance_a, std::uint64_t delay_allowance_b);

// Nothing, Resend with the part request asked again, or Failed with Timeout
// on the 16th consecutive timeout.
ResourceTimerAction check_incoming_timeout(IncomingResource& res, std::uint64_t now_ms, std::uint64_t rtt_ms,
                                           std::uint64_t delay_allowance_a, std::uint64_t delay_allowance_b);

// Opens the token ahead over the parts that arrived in order since the last
// call, so that the last part leaves little to do. `token_key` is the
// link's 64-byte key (any other length does nothing). A part that came out
// of order waits until the gap before it fills. No plaintext counts before
// assemble_resource has checked the MAC; outcomes are those of the
// whole-segment path.
// At most `max_parts` parts per call.
void advance_resource_assembly(IncomingResource& res, ByteView token_key,
                               std::size_t max_parts = std::numeric_limits<std::size_t>::max());

// Whether advance_resource_assembly has an arrived part to take.
bool resource_assembly_behind(const IncomingResource& res);

struct AssembledResource {
  Bytes data;
  std::optional<Bytes> metadata;
};

// Decrypts with the link's 64-byte token key (an empty or other-length view
// counts as no key), decompresses, verifies and splits off the metadata.
// Only in status Assembling; stores the proof on success.
std::expected<AssembledResource, ResourceError> assemble_resource(IncomingResource& res, ByteView token_key);

// Resource hash followed by the proof: 64 bytes, InvalidRequest before a
// successful assembly.
std::expected<Bytes, ResourceError> resource_proof_data(const IncomingResource& res);

// Received parts / number of parts; 1.0 without parts.
float incoming_progress(const IncomingResource& res);

}  // namespace quonet_core::resource
