#pragma once
// The sending side of a resource: the data is cut into segments, each segment
// compressed, token-encrypted and cut into parts, advertised, served part by
// part as the receiver asks, and closed by the receiver's proof.
//
// Pure state: nothing here sends, reads a clock or touches the link. What the
// link contributes (MTU, token key, whether it is active, its RTT) comes in as
// arguments, and the bytes to send go back to the caller.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/advertisement.h"
#include "quonet_core/resource/payload.h"
#include "quonet_core/resource/status.h"

namespace quonet_core::resource {

// The largest segment: the data of a larger transfer is cut into several
// resources of at most this many bytes.
inline constexpr std::uint64_t RESOURCE_SEGMENT_SIZE = 0xFFFFF;
// Map hashes per hashmap segment (the advertisement carries the first).
inline constexpr std::size_t RESOURCE_HASHMAP_SEGMENT_ENTRIES = 74;
// How far past the receiver's minimum height requests are searched, and how
// many earlier map hashes a new one must differ from.
inline constexpr std::size_t RESOURCE_MAP_SEARCH_WINDOW = 224;
// Larger payloads are sent uncompressed.
inline constexpr std::uint64_t RESOURCE_AUTO_COMPRESS_LIMIT = 67108864;
// The smallest part a link can carry (the floor of the link MTU less the
// packet overhead). Parts this long are ciphertext that does not repeat, so
// map hashes that collide can always be redrawn apart; parts of a few bytes
// repeat, and a request for a shared map hash would never be settled.
inline constexpr std::uint64_t MIN_RESOURCE_PART_SIZE = 48;

// One entry of the map-hash index of an outgoing resource.
struct MapHashEntry {
  std::uint32_t map_hash = 0;
  std::uint32_t part = 0;

  friend auto operator<=>(const MapHashEntry&, const MapHashEntry&) = default;
};

// Data that a transfer reads one segment at a time instead of holding it
// whole: a served file is read this way, so that sending a large one costs
// about a segment of memory. A segment is built off the core lock, or by the
// proof handler under it when none was built ahead, so reads may come from
// any thread, and several at once.
class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  // The data's length, fixed when the transfer is offered.
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes from `offset` on: Unavailable when they
  // cannot be read, LengthChanged when the data has become shorter.
  virtual std::expected<void, SourceError> read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// The whole data of a transfer that may span several segments.
struct ResourceSource {
  // Never null once made; shared read-only, so that a copy of the source
  // (for building a segment outside the node) costs no copy of the data.
  // Empty when the data comes from `reader`.
  std::shared_ptr<const Bytes> data;
  // Where each segment's bytes are read from instead, when set.
  std::shared_ptr<const SegmentReader> reader;
  // Travels in segment 1 only, behind a 3-byte length.
  std::optional<Bytes> metadata;
  // Bytes the metadata and its length prefix take in segment 1.
  std::uint64_t metadata_overhead = 0;
  // Segments 2 and later carry it as "o"; set once segment 1 is built.
  Hash32 first_segment_hash{};
  // "d" of every segment.
  std::uint64_t total_size = 0;
  std::uint32_t total_segments = 1;
  // Counted from 1.
  std::uint32_t next_segment_index = 1;
  bool auto_compress = true;
};

// A source for the data and metadata, next segment 1. ResourceTooLarge when
// the metadata does not fit its 3-byte length or the segments do not fit a
// 32-bit count.
std::expected<ResourceSource, ResourceError> new_resource_source(Bytes data, std::optional<Bytes> metadata,
                                                                 bool auto_compress);
// The same over data the caller keeps as well, read-only; null counts as
// empty.
std::expected<ResourceSource, ResourceError> new_resource_source(std::shared_ptr<const Bytes> data,
                                                                 std::optional<Bytes> metadata, bool auto_compress);

// The same over data read a segment at a time; null counts as empty.
std::expected<ResourceSource, ResourceError> new_resource_source(std::shared_ptr<const SegmentReader> reader,
                                                                 std::optional<Bytes> metadata, bool auto_compress);

// The byte range [first, second) of the data that segment `index` (from 1)
// carries; segment 1 leaves room for the metadata. Index 0 gives an empty
// range.
std::pair<std::uint64_t, std::uint64_t> segment_range(const ResourceSource& source, std::uint32_t index);

// What the sending side reads from its link.
struct ResourceLinkParams {
  std::uint32_t mtu = 500;
  std::optional<std::array<std::uint8_t, 64>> token_key;
  bool active = false;
};

// One packet for the link: the caller adds the link header with this
// context. Payloads are final: a part goes as it is, a hashmap update is
// already token-encrypted with the link key.
struct ResourcePacket {
  PacketContext context = PacketContext::None;
  Bytes payload;

  friend bool operator==(const ResourcePacket&, const ResourcePacket&) = default;
};

struct OutgoingResource {
  // Replaces 6 x RTT in the advertisement timeout.
  std::optional<std::uint64_t> advertisement_timeout_override;
  PartList parts;
  std::vector<PartHash> map_hashes;
  // Every part by its map hash, sorted by hash and then part: requests are
  // served by lookups, not by comparing each requested hash with each part.
  std::vector<MapHashEntry> map_index;
  // 1 once the part has been sent.
  std::vector<std::uint8_t> sent;
  // The ones in `sent`, kept beside it: progress is asked after every
  // request, and counting the flags each time cost a pass over all parts.
  std::uint32_t sent_count = 0;
  // Kept for re-advertising.
  Bytes advertisement;
  std::optional<Bytes> request_id;
  Hash32 resource_hash{};
  Hash32 first_segment_hash{};
  Hash32 expected_proof{};
  std::uint64_t transfer_size = 0;
  // The uncompressed payload, metadata prefix included.
  std::uint64_t payload_length = 0;
  // Where the search for requested map hashes starts.
  std::uint64_t receiver_min_height = 0;
  // Proof queries.
  std::uint64_t retries = 0;
  std::uint64_t advertisement_retries = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t link_mdu = 0;
  std::uint64_t part_size = 0;
  RandomHash random_hash{};
  std::uint32_t part_count = 0;
  std::uint32_t hashmap_segments = 0;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  ResourceFlags flags;
  bool request_received = false;
  ResourceStatus status = ResourceStatus::Advertised;
};

// Builds segment `segment_index` of the source with its packed
// advertisement. LinkNotActive when the link is not active or has no key;
// CryptoError when encryption cannot start; InvalidRequest for a segment
// index the source does not have or a link MTU that leaves parts shorter
// than MIN_RESOURCE_PART_SIZE.
std::expected<OutgoingResource, ResourceError> new_outgoing_resource(const ResourceSource& source,
                                                                     std::uint32_t segment_index,
                                                                     const ResourceLinkParams& link,
                                                                     RandomSource& random, std::uint64_t now_ms);

enum class ResourceMessageKind : std::uint8_t { Request, Response };

// A request or response body as a resource of one segment (no metadata,
// compression on) tagged with its request id. ResourceTooLarge above one
// segment; otherwise as new_outgoing_resource.
std::expected<OutgoingResource, ResourceError> new_outgoing_message_resource(ByteView body, const Hash16& request_id,
                                                                             ResourceMessageKind kind,
                                                                             const ResourceLinkParams& link,
                                                                             RandomSource& random,
                                                                             std::uint64_t now_ms);

// Builds the source's next segment and moves the source on; the first
// segment's hash is remembered for the later ones. None once every segment
// has been built. A failure leaves the source as it was.
std::expected<std::optional<OutgoingResource>, ResourceError> next_outgoing_segment(ResourceSource& source,
                                                                                    const ResourceLinkParams& link,
                                                                                    RandomSource& random,
                                                                                    std::uint64_t now_ms);

// What a decrypted part request asks the sender to send: the requested
// parts by index into `parts`, in part order and once each, then the
// token-encrypted hashmap update when the receiver has run out of map
// hashes. The parts stay where the resource keeps them, so that a sender
// frames each straight from there.
struct PartRequestAnswer {
  std::vector<std::size_t> parts;
  std::optional<Bytes> hashmap_update;
};

std::expected<PartRequestAnswer, ResourceError> answer_part_request(OutgoingResource& resource, ByteView request,
                                                                    const ResourceLinkParams& link,
                                                                    RandomSource& random, std::uint64_t now_ms);

// The same answer as packets: the requested parts in order, then a hashmap
// update when the receiver has run out of map hashes.
std::expected<std::vector<ResourcePacket>, ResourceError> handle_part_request(OutgoingResource& resource,
                                                                              ByteView request,
                                                                              const ResourceLinkParams& link,
                                                                              RandomSource& random,
                                                                              std::uint64_t now_ms);

// Checks the receiver's proof; the resource becomes Complete. Cancelled for a
// resource that already failed, InvalidProof for anything but the 64 bytes
// expected.
std::expected<void, ResourceError> validate_resource_proof(OutgoingResource& resource, ByteView proof);

// When check_outgoing_timeout must next run; none when nothing waits.
std::optional<std::uint64_t> outgoing_deadline(const OutgoingResource& resource, std::uint64_t rtt_ms);

ResourceTimerAction check_outgoing_timeout(OutgoingResource& resource, std::uint64_t now_ms, std::uint64_t rtt_ms);

// The longest a sender's own timeouts keep a segmented transfer going
// between a segment's completion on the receiver and the advertisement of
// the next one: every proof query, then every advertisement retry of a
// segment of the most parts. A receiver that has heard nothing for longer
// knows the sender has given the transfer up.
std::uint64_t segment_gap_limit_ms(std::uint64_t rtt_ms);

// Parts sent at least once.
std::uint32_t parts_sent_count(const OutgoingResource& resource);

// parts_sent_count / parts; 1.0 without parts.
float outgoing_progress(const OutgoingResource& resource);

}  // namespace quonet_core::resource
