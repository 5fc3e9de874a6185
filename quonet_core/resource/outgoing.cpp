/*
 * Cuts data into segments, encrypts each one into a list of parts, and answers the receiver's
 * requests, which name parts by 4-byte map hash. next_outgoing_segment turns a ResourceSource into
 * one OutgoingResource at a time, holding that segment's parts, hashes, advertisement and status.
 * Status goes from Advertised to Transferring on the first valid part request, to AwaitingProof
 * once every part has been handed out, and to Complete when the proof matches; running out of time
 * ends in Failed. Nothing is transmitted here: functions take the time and return bytes, part
 * indexes or timer actions for the caller. Segment 1 must be built before the others, because they
 * advertise its hash.
 */
#include "quonet_core/resource/outgoing.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/link/link.h"
#include "quonet_core/log.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/saturating.h"

namespace quonet_core::resource {

namespace outgoing_detail {

constexpr std::string_view TARGET = "quonet_core::resource";
constexpr std::uint64_t METADATA_LENGTH_PREFIX = 3;
// The largest length the three-byte prefix can express.
constexpr std::uint64_t METADATA_MAX = 0xFFFFFF;
// Token bytes a link packet adds around a part's data.
constexpr std::uint64_t PART_OVERHEAD = 36;
// Random bytes encrypted ahead of the payload. They count towards the transfer size but are not
// part of the payload that the resource hash covers.
constexpr std::size_t RANDOM_PREFIX_SIZE = 4;
constexpr std::uint8_t HASHMAP_EXHAUSTED = 0xFF;
constexpr std::size_t REQUEST_HEADER = 1 + 32;
// An exhausted request carries the last map hash the receiver knows between the flag byte and the
// resource hash, so its resource hash starts at byte 5 instead of 1.
constexpr std::size_t REQUEST_HEADER_EXHAUSTED = 1 + 4 + 32;
// The receiver keeps this many parts behind its last known map hash within
// reach of the search.
constexpr std::uint64_t MIN_HEIGHT_LAG = 76;
// Counted in timeouts, not queries: the first three each yield a query and the fourth fails the
// resource.
constexpr std::uint64_t PROOF_QUERY_LIMIT = 4;
constexpr std::uint64_t ADVERTISEMENT_RETRY_FLOOR = 4;
// Parts beyond the fourth no longer lengthen the time spent advertising, which lets
// segment_gap_limit_ms give a bound without knowing the part count.
constexpr std::uint64_t MAX_PART_FACTOR = 4;

std::string status_text(ResourceStatus s) { return std::to_string(static_cast<unsigned>(s)); }

// The level is tested first so that the hex and number strings are not built when nobody will see
// them.
void log_tx_state(const OutgoingResource& r) {
  if (!log::enabled(TARGET, log::Level::Debug)) return;
  log::event(
      TARGET, log::Level::Debug, "RESOURCE_TX_STATE",
      {{"rh", to_hex(r.resource_hash)}, {"status", status_text(r.status)}, {"retries", std::to_string(r.retries)}});
}

// `value` is logged only together with a non-empty `key`; without one it is dropped.
void log_request_error(const OutgoingResource& r, std::string_view reason, std::string_view key = {},
                       std::string value = {}) {
  if (!log::enabled(TARGET, log::Level::Warn)) return;
  if (key.empty()) {
    log::event(TARGET, log::Level::Warn, "RESOURCE_REQ_ERR",
               {{"rh", to_hex(r.resource_hash)}, {"reason", std::string(reason)}});
  } else {
    log::event(TARGET, log::Level::Warn, "RESOURCE_REQ_ERR",
               {{"rh", to_hex(r.resource_hash)}, {"reason", std::string(reason)}, {key, std::move(value)}});
  }
}

// What a link packet leaves for a part's bytes; the part list cuts at least
// one byte per part even when this is 0.
std::uint64_t part_size_for(std::uint32_t mtu) { return mtu > PART_OVERHEAD ? mtu - PART_OVERHEAD : 0; }

// Hashes the payload once and finishes that state with two suffixes: the random hash gives the
// resource hash, and the resource hash then gives the proof to expect. The order is fixed, since
// the second suffix is the first result. The payload is the uncompressed one, including any
// metadata.
void compute_hashes(OutgoingResource& r, ByteView payload) {
  const Sha256OfPrefix of_payload(payload);
  r.resource_hash = of_payload.with_suffix(r.random_hash);
  r.expected_proof = of_payload.with_suffix(r.resource_hash);
}

static_assert(MIN_RESOURCE_PART_SIZE == LinkError::MTU_FLOOR - PART_OVERHEAD,
              "the smallest part is the one of the smallest link");

// Reads the hash big-endian, so 01 02 03 04 becomes 0x01020304. The index and its lookups must
// both go through this function, or searches would miss.
std::uint32_t map_hash_value(const PartHash& h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
}

// Map hashes of every part, none equal to any of the 224 before it, with the
// index sorted by hash and part. In that order the nearest earlier part with
// the same hash is the entry just before, so one pass finds every collision.
bool map_hashes_without_collision(OutgoingResource& r) {
  // Starts from empty lists because build_segment calls this again with a new random hash after a
  // collision.
  r.map_hashes.clear();
  r.map_hashes.reserve(r.parts.size());
  r.map_index.clear();
  r.map_index.reserve(r.parts.size());
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    r.map_hashes.push_back(part_map_hash(r.parts[i], r.random_hash));
    r.map_index.push_back({map_hash_value(r.map_hashes.back()), static_cast<std::uint32_t>(i)});
  }
  std::sort(r.map_index.begin(), r.map_index.end());
  for (std::size_t k = 1; k < r.map_index.size(); ++k) {
    const MapHashEntry& before = r.map_index[k - 1];
    const MapHashEntry& entry = r.map_index[k];
    // Equal hashes sort by part, so the subtraction cannot wrap. Parts 10 and 234 sharing a hash
    // are 224 apart and count as a collision; parts 10 and 235 do not, because no search range
    // spans both.
    if (before.map_hash == entry.map_hash && entry.part - before.part <= RESOURCE_MAP_SEARCH_WINDOW) return false;
  }
  return true;
}

// The first part in [from, to) whose map hash is `h`. Within one search
// range map hashes are distinct, so there is at most one.
std::optional<std::uint64_t> find_part(const OutgoingResource& r, std::uint32_t h, std::uint64_t from,
                                       std::uint64_t to) {
  // The search lands on the first entry with this hash at or after `from`. If that entry has
  // another hash or lies at `to` or beyond, the range holds no match. Clamping keeps a large
  // `from` from wrapping to a small part number.
  const MapHashEntry key{
      h, static_cast<std::uint32_t>(std::min<std::uint64_t>(from, std::numeric_limits<std::uint32_t>::max()))};
  auto it = std::lower_bound(r.map_index.begin(), r.map_index.end(), key);
  if (it == r.map_index.end() || it->map_hash != h || it->part >= to) return std::nullopt;
  return it->part;
}

// Builds one segment ready to advertise: gathers the payload, compresses it if that helps,
// encrypts it straight into parts, then picks a random hash that keeps map hashes distinct.
// Segment numbers start at 1. The source is only read; remembering the first segment's hash and
// moving on to the next index is next_outgoing_segment's job.
std::expected<OutgoingResource, ResourceError> build_segment(const ResourceSource& source, std::uint32_t index,
                                                             std::optional<Bytes> request_id,
                                                             std::optional<ResourceMessageKind> kind,
                                                             const ResourceLinkParams& link, RandomSource& random,
                                                             std::uint64_t now_ms) {
  if (index == 0 || index > source.total_segments) return std::unexpected(ResourceError::Kind::InvalidRequest);
  const auto [start, end] = segment_range(source, index);

  OutgoingResource r;
  r.segment_index = index;
  r.total_segments = source.total_segments;
  r.request_id = std::move(request_id);
  if (!link.active) return std::unexpected(ResourceError::Kind::LinkNotActive);
  r.link_mdu = link::link_mdu(link.mtu);
  r.part_size = part_size_for(link.mtu);
  // Also catches the 0 that part_size_for returns for an MTU that does not even cover the
  // overhead.
  if (r.part_size < MIN_RESOURCE_PART_SIZE) return std::unexpected(ResourceError::Kind::InvalidRequest);

  const bool carries_metadata = index == 1 && source.metadata.has_value();
  const auto length = static_cast<std::size_t>(end - start);
  // A view into the source's own buffer, so the source must stay alive and unchanged until the
  // token is built. It is empty when a reader supplies the data.
  const ByteView range = source.data && !source.reader ? ByteView(source.data->data() + start, length) : ByteView();
  // Only the segment that carries the metadata, or whose data is read from
  // a reader, needs a buffer of its own; every other segment is read where
  // the caller keeps it.
  Bytes own;
  if (carries_metadata) {
    own.reserve(static_cast<std::size_t>(source.metadata_overhead + length));
    const auto len = static_cast<std::uint32_t>(source.metadata->size());
    // Length prefix, high byte first: 300 bytes of metadata are written as 00 01 2C. METADATA_MAX,
    // checked when the source is made, keeps the length within these 24 bits.
    own.push_back(static_cast<std::uint8_t>(len >> 16));
    own.push_back(static_cast<std::uint8_t>(len >> 8));
    own.push_back(static_cast<std::uint8_t>(len));
    own.insert(own.end(), source.metadata->begin(), source.metadata->end());
  }
  if (source.reader) {
    // The reader writes behind the metadata already in the buffer, while `start` counts data bytes
    // only and ignores the metadata.
    const std::size_t at = own.size();
    own.resize(at + length);
    if (auto read = source.reader->read(start, std::span(own).subspan(at)); !read) {
      return std::unexpected(ResourceError::source_failed(read.error()));
    }
  } else if (carries_metadata) {
    own.insert(own.end(), range.begin(), range.end());
  }
  // Taken only once `own` is complete, since growing the buffer could move it and leave the view
  // dangling.
  const ByteView payload = carries_metadata || source.reader ? ByteView(own) : range;
  r.payload_length = payload.size();

  const auto prefix = random.bytes<RANDOM_PREFIX_SIZE>();
  if (!link.token_key) return std::unexpected(ResourceError::Kind::LinkNotActive);
  const auto iv = random.bytes<crypto::TOKEN_IV_SIZE>();

  Bytes compressed;
  // Compression is an attempt: if it fails, or the result is not strictly smaller, the payload
  // goes out as it is and the flag stays clear.
  if (source.auto_compress && payload.size() <= RESOURCE_AUTO_COMPRESS_LIMIT) {
    auto c = bzip2_compress(payload);
    if (c && c->size() < payload.size()) {
      compressed = std::move(*c);
      r.flags.compressed = true;
    }
  }
  const ByteView sent = r.flags.compressed ? ByteView(compressed) : ByteView(payload);
  // The token's length follows from its input's length, so the part list can be laid out before
  // anything is encrypted.
  r.transfer_size = crypto::token_size(sent.size() + RANDOM_PREFIX_SIZE);

  auto stream =
      token_stream_init(*link.token_key, iv, new_part_list(static_cast<std::size_t>(r.part_size), r.transfer_size));
  if (!stream) return std::unexpected(ResourceError::Kind::CryptoError);
  // Prefix and payload form one token, in this order; the part list cuts the output as it is
  // produced, so no whole token is held beside the parts.
  token_stream_update(*stream, prefix);
  token_stream_update(*stream, sent);
  r.parts = token_stream_finish(std::move(*stream));
  // Frees the compressed copy before hashing starts. `sent` may point into it and must not be used
  // from here on.
  compressed = Bytes();
  // Part numbers are stored as 32-bit values in the map index and the advertisement, so this must
  // come before the casts below.
  if (r.parts.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  }
  r.part_count = static_cast<std::uint32_t>(r.parts.size());
  // Rounds up: with 74 entries per segment, 74 parts need one hashmap segment and 75 need two.
  r.hashmap_segments = static_cast<std::uint32_t>((r.parts.size() + RESOURCE_HASHMAP_SEGMENT_ENTRIES - 1) /
                                                  RESOURCE_HASHMAP_SEGMENT_ENTRIES);

  // Only the hashes depend on the random hash, so a collision costs another round of hashing but
  // no new encryption. The resource hash and expected proof are recomputed each round to stay in
  // step with the random hash that is finally kept.
  do {
    r.random_hash = random.bytes<4>();
    compute_hashes(r, payload);
  } while (!map_hashes_without_collision(r));

  // Later segments take the hash from the source, which next_outgoing_segment fills in after
  // building segment 1.
  r.first_segment_hash = index == 1 ? r.resource_hash : source.first_segment_hash;
  r.flags.encrypted = true;
  r.flags.split = source.total_segments >= 2;
  // Without a kind both comparisons are false, so a plain resource is neither request nor
  // response.
  r.flags.is_request = kind == ResourceMessageKind::Request;
  r.flags.is_response = kind == ResourceMessageKind::Response;
  // Set on each segment of a source that has metadata, although only segment 1 carries the bytes.
  r.flags.has_metadata = carries_metadata || source.metadata_overhead != 0;

  ResourceAdvertisement adv;
  adv.transfer_size = r.transfer_size;
  // The size of the whole source, metadata and its prefix included, whereas transfer_size above
  // covers this segment's token alone.
  adv.data_size = source.total_size;
  adv.part_count = r.part_count;
  adv.resource_hash = r.resource_hash;
  adv.random_hash = r.random_hash;
  adv.origin_hash = r.first_segment_hash;
  adv.segment_index = index;
  adv.total_segments = source.total_segments;
  adv.request_id = r.request_id;
  adv.flags = r.flags;
  // The advertisement holds at most the first 74 map hashes. The receiver gets the others through
  // the hashmap updates that answer_part_request builds.
  const std::size_t advertised = std::min(r.map_hashes.size(), RESOURCE_HASHMAP_SEGMENT_ENTRIES);
  adv.hashmap.reserve(advertised * 4);
  for (std::size_t i = 0; i < advertised; ++i) {
    adv.hashmap.insert(adv.hashmap.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
  }
  r.advertisement = pack_resource_advertisement(adv);

  r.status = ResourceStatus::Advertised;
  r.last_activity_ms = now_ms;
  r.sent.assign(r.parts.size(), 0);
  r.sent_count = 0;
  return r;
}

// How long a status may last without activity. At an RTT of 100 ms and no override, this is 1600
// ms when advertised, 87600 ms when transferring and 10300 ms when awaiting proof. An RTT of 0
// counts as 1, and other statuses have no deadline.
std::optional<std::uint64_t> deadline_span(const OutgoingResource& r, std::uint64_t rtt_ms) {
  const std::uint64_t rtt = std::max<std::uint64_t>(rtt_ms, 1);
  switch (r.status) {
    case ResourceStatus::Advertised:
      return saturating_add(r.advertisement_timeout_override.value_or(saturating_mul(6, rtt)), 1000);
    case ResourceStatus::Transferring:
      return saturating_add(saturating_mul(96, rtt), 78000);
    case ResourceStatus::AwaitingProof:
      return saturating_add(saturating_mul(3, rtt), 10000);
    default:
      return std::nullopt;
  }
}

// How many advertisement timeouts end the resource: enough to cover a wait that grows with RTT and
// part count, but at least four. With an RTT of 1000 ms and four or more parts, 34000 ms are
// wanted at 7000 ms per try, giving five. At 100 ms, 4300 over 1600 gives three, raised to four. A
// try lasts at least 1000 ms, so the division never meets zero.
std::uint64_t advertisement_retry_limit(const OutgoingResource& r, std::uint64_t rtt_ms) {
  const std::uint64_t rtt = std::max<std::uint64_t>(rtt_ms, 1);
  const std::uint64_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(r.part_count, 1), MAX_PART_FACTOR);
  const std::uint64_t wanted = saturating_add(saturating_add(rtt, saturating_mul(saturating_mul(8, rtt), k)), 1000);
  const std::uint64_t per_try = saturating_add(r.advertisement_timeout_override.value_or(saturating_mul(6, rtt)), 1000);
  const std::uint64_t tries = wanted / per_try + (wanted % per_try != 0 ? 1 : 0);
  return std::max(ADVERTISEMENT_RETRY_FLOOR, tries);
}

}  // namespace outgoing_detail

namespace od = outgoing_detail;

// Moves the bytes into shared ownership, so segments can be read from them in place.
std::expected<ResourceSource, ResourceError> new_resource_source(Bytes data, std::optional<Bytes> metadata,
                                                                 bool auto_compress) {
  return new_resource_source(std::make_shared<const Bytes>(std::move(data)), std::move(metadata), auto_compress);
}

namespace outgoing_detail {

// A source of `size` data bytes with the metadata and the segment count;
// the data itself is the caller's to add.
std::expected<ResourceSource, ResourceError> sized_source(std::uint64_t size, std::optional<Bytes> metadata,
                                                          bool auto_compress) {
  ResourceSource s;
  if (metadata) {
    if (metadata->size() > od::METADATA_MAX) return std::unexpected(ResourceError::Kind::ResourceTooLarge);
    // Present but empty metadata still costs the three prefix bytes, so an overhead of 0 means
    // there is none at all.
    s.metadata_overhead = metadata->size() + od::METADATA_LENGTH_PREFIX;
  }
  s.total_size = saturating_add(size, s.metadata_overhead);
  // Rounds up without adding to the total first, which could overflow after a saturated sum. An
  // empty source still gets one segment, so there is something to advertise and prove.
  const std::uint64_t segments = s.total_size == 0 ? 1 : (s.total_size - 1) / RESOURCE_SEGMENT_SIZE + 1;
  if (segments > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  }
  s.total_segments = static_cast<std::uint32_t>(segments);
  s.metadata = std::move(metadata);
  s.auto_compress = auto_compress;
  return s;
}

}  // namespace outgoing_detail

std::expected<ResourceSource, ResourceError> new_resource_source(std::shared_ptr<const Bytes> data,
                                                                 std::optional<Bytes> metadata, bool auto_compress) {
  // A null pointer stands for empty data.
  if (!data) data = std::make_shared<const Bytes>();
  auto s = od::sized_source(data->size(), std::move(metadata), auto_compress);
  if (s) s->data = std::move(data);
  return s;
}

std::expected<ResourceSource, ResourceError> new_resource_source(std::shared_ptr<const SegmentReader> reader,
                                                                 std::optional<Bytes> metadata, bool auto_compress) {
  // A null reader is passed on as null data and so also becomes an empty resource.
  if (!reader) return new_resource_source(std::shared_ptr<const Bytes>(), std::move(metadata), auto_compress);
  auto s = od::sized_source(reader->size(), std::move(metadata), auto_compress);
  if (s) s->reader = std::move(reader);
  return s;
}

// The data bytes a segment covers, as a half-open range that leaves out the metadata. Metadata
// takes its room from segment 1: with an overhead of 103 and segment size S, segment 1 covers [0,
// S-103) and segment 2 [S-103, 2S-103), each cut at the data's end.
std::pair<std::uint64_t, std::uint64_t> segment_range(const ResourceSource& source, std::uint32_t index) {
  const std::uint64_t len = source.reader ? source.reader->size() : source.data ? source.data->size() : 0;
  // Tested before subtracting, because the unsigned difference would wrap when the metadata alone
  // exceeds a segment.
  const std::uint64_t first =
      source.metadata_overhead > RESOURCE_SEGMENT_SIZE ? 0 : RESOURCE_SEGMENT_SIZE - source.metadata_overhead;
  if (index == 0) return {0, 0};
  if (index == 1) return {0, std::min(len, first)};
  const std::uint64_t start = std::min(len, saturating_add(first, saturating_mul(index - 2, RESOURCE_SEGMENT_SIZE)));
  return {start, std::min(len, saturating_add(start, RESOURCE_SEGMENT_SIZE))};
}

std::expected<OutgoingResource, ResourceError> new_outgoing_resource(const ResourceSource& source,
                                                                     std::uint32_t segment_index,
                                                                     const ResourceLinkParams& link,
                                                                     RandomSource& random, std::uint64_t now_ms) {
  return od::build_segment(source, segment_index, std::nullopt, std::nullopt, link, random, now_ms);
}

// Sends a link request or response body as a resource. The body must fit one segment, so the
// temporary source can be dropped once its parts are built; the request id travels in the
// advertisement.
std::expected<OutgoingResource, ResourceError> new_outgoing_message_resource(ByteView body, const Hash16& request_id,
                                                                             ResourceMessageKind kind,
                                                                             const ResourceLinkParams& link,
                                                                             RandomSource& random,
                                                                             std::uint64_t now_ms) {
  if (body.size() > RESOURCE_SEGMENT_SIZE) return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  ResourceSource source;
  source.data = std::make_shared<const Bytes>(body.begin(), body.end());
  source.total_size = body.size();
  return od::build_segment(source, 1, Bytes(request_id.begin(), request_id.end()), kind, link, random, now_ms);
}

// Returns an empty optional once the segments are used up. On an error the source is left
// unchanged, so a later call tries the same segment again.
std::expected<std::optional<OutgoingResource>, ResourceError> next_outgoing_segment(ResourceSource& source,
                                                                                    const ResourceLinkParams& link,
                                                                                    RandomSource& random,
                                                                                    std::uint64_t now_ms) {
  const std::uint32_t index = source.next_segment_index;
  if (index == 0 || index > source.total_segments) return std::optional<OutgoingResource>();
  auto built = new_outgoing_resource(source, index, link, random, now_ms);
  if (!built) {
    log::messagef(od::TARGET, log::Level::Debug, "Failed to build resource segment {}: {}", index,
                  display_text(built.error()));
    return std::unexpected(built.error());
  }
  if (index == 1) source.first_segment_hash = built->resource_hash;
  // After the highest possible index this wraps to 0, which the check above also treats as
  // finished.
  source.next_segment_index = index + 1;
  return std::optional<OutgoingResource>(std::move(*built));
}

// Checks a request, finds the parts it names and updates the transfer state. The answer holds part
// indexes rather than bytes, plus an encrypted hashmap update if the receiver ran out of map
// hashes. Requests are still served while awaiting proof, so a lost part can be asked for again.
std::expected<PartRequestAnswer, ResourceError> answer_part_request(OutgoingResource& r, ByteView request,
                                                                    const ResourceLinkParams& link,
                                                                    RandomSource& random, std::uint64_t now_ms) {
  if (r.status == ResourceStatus::Failed) {
    od::log_request_error(r, "cancelled");
    return std::unexpected(ResourceError::Kind::Cancelled);
  }
  if (request.empty()) {
    od::log_request_error(r, "empty_req");
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }
  const bool exhausted = request[0] == od::HASHMAP_EXHAUSTED;
  const std::size_t header = exhausted ? od::REQUEST_HEADER_EXHAUSTED : od::REQUEST_HEADER;
  if (request.size() < header) {
    od::log_request_error(r, "truncated_req", "len", std::to_string(request.size()));
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }
  // The resource hash is the last 32 bytes of the header in both request forms.
  const ByteView requested_hash = request.subspan(header - 32, 32);
  if (!std::equal(requested_hash.begin(), requested_hash.end(), r.resource_hash.begin())) {
    od::log_request_error(r, "hash_mismatch", "req_rh", to_hex(requested_hash));
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }

  if (r.status == ResourceStatus::Advertised) {
    r.status = ResourceStatus::Transferring;
    od::log_tx_state(r);
  }
  // A request for this resource is a sign of life even if it matches no part or cannot be answered
  // below, so the idle time and the retry count start over.
  r.retries = 0;
  r.request_received = true;
  r.last_activity_ms = now_ms;

  const ByteView wanted = request.subspan(header);
  // A remainder shorter than four bytes is ignored.
  const std::size_t wanted_count = wanted.size() / 4;

  // With a minimum height of 100 and 500 parts, the search covers parts 100 to 323. Clipping both
  // ends to the part count also keeps the direct map_hashes lookup below in bounds.
  const std::uint64_t search_start = std::min<std::uint64_t>(r.receiver_min_height, r.parts.size());
  const std::uint64_t search_end =
      std::min<std::uint64_t>(r.parts.size(), saturating_add(r.receiver_min_height, RESOURCE_MAP_SEARCH_WINDOW));
  const auto hash_at = [](ByteView bytes, std::size_t at) {
    return od::map_hash_value(PartHash{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
  };

  // Parts go out in part order and once each, however the request orders or
  // repeats its hashes.
  std::vector<std::size_t> served;
  // Distinct matches cannot exceed the search window. Repeated hashes may still grow the list
  // beyond this until duplicates are removed.
  served.reserve(std::min<std::size_t>(wanted_count, RESOURCE_MAP_SEARCH_WINDOW));
  // A receiver asks for its window in part order, so the part after the
  // last one found is nearly always the one asked for next: it is looked at
  // before the index is searched. Map hashes are distinct within a search
  // range, so a match there is the part the index would have found.
  std::uint64_t next = search_start;
  for (std::size_t w = 0; w < wanted_count; ++w) {
    const std::uint32_t h = hash_at(wanted, 4 * w);
    std::optional<std::uint64_t> k;
    if (next < search_end && od::map_hash_value(r.map_hashes[static_cast<std::size_t>(next)]) == h) {
      k = next;
    } else {
      k = od::find_part(r, h, search_start, search_end);
    }
    if (k) {
      served.push_back(static_cast<std::size_t>(*k));
      // Moves only on a match, so an unknown hash in the middle of a request does not lose the
      // place.
      next = *k + 1;
    }
  }
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());

  // Sent flags are set only once every packet of the request is built: a
  // request that cannot be answered must not count parts as sent.
  if (!served.empty() && !link.active) {
    od::log_request_error(r, "link_not_active_part", "idx", std::to_string(served.front()));
    return std::unexpected(ResourceError::Kind::LinkNotActive);
  }
  PartRequestAnswer out;

  if (exhausted) {
    const auto found = od::find_part(r, hash_at(request, 1), search_start, search_end);
    // One past the last part the receiver can name. If its hash is not found, the end of the
    // search range stands in.
    const std::uint64_t end = found ? *found + 1 : search_end;
    // Picks the hashmap segment holding the first unknown entry. If part 73 is the last known,
    // `end` is 74 and segment 1 goes out with hashes 74 to 147. If `end` is 80 the same segment is
    // sent whole, repeating six known hashes. Past the last part the list is empty.
    const std::uint64_t segment = end / RESOURCE_HASHMAP_SEGMENT_ENTRIES;
    const std::uint64_t from = std::min<std::uint64_t>(segment * RESOURCE_HASHMAP_SEGMENT_ENTRIES, r.parts.size());
    const std::uint64_t to = std::min<std::uint64_t>(from + RESOURCE_HASHMAP_SEGMENT_ENTRIES, r.parts.size());
    // Parts are already token bytes, but the update is encrypted here and so needs the key.
    if (!link.active || !link.token_key) {
      od::log_request_error(r, "link_not_active_hmu");
      return std::unexpected(ResourceError::Kind::LinkNotActive);
    }
    // The plaintext is the resource hash followed by a msgpack pair of segment number and
    // concatenated map hashes.
    Bytes update(r.resource_hash.begin(), r.resource_hash.end());
    msgpack::write_fixarray_header(update, 2);
    msgpack::write_uint(update, segment);
    Bytes hashes;
    hashes.reserve(static_cast<std::size_t>(to - from) * 4);
    for (std::uint64_t k = from; k < to; ++k)
      hashes.insert(hashes.end(), r.map_hashes[k].begin(), r.map_hashes[k].end());
    msgpack::write_bin(update, hashes);
    const auto iv = random.bytes<crypto::TOKEN_IV_SIZE>();
    auto sealed = crypto::token_encrypt(*link.token_key, iv, update);
    if (!sealed) return std::unexpected(ResourceError::Kind::CryptoError);
    // Moves the search range for later requests, and only once the update is sealed. An `end` of
    // 148 gives 72, so the next search covers parts 72 to 295. The parts served now were found
    // with the old height.
    r.receiver_min_height = end < od::MIN_HEIGHT_LAG ? 0 : end - od::MIN_HEIGHT_LAG;
    out.hashmap_update = std::move(*sealed);
  }

  std::uint64_t distinct_sent = 0;
  for (std::size_t k : served) {
    // Repeats are not counted, so sent_count cannot exceed the part count and equals it exactly
    // when each part has gone out at least once.
    if (r.sent[k] == 0) ++distinct_sent;
    r.sent[k] = 1;
  }
  r.sent_count += static_cast<std::uint32_t>(distinct_sent);
  // Being handed out is no sign of arrival; only the proof shows that. Clearing the retries gives
  // the proof queries their full count.
  if (r.status == ResourceStatus::Transferring && parts_sent_count(r) == r.part_count) {
    r.retries = 0;
    r.status = ResourceStatus::AwaitingProof;
    od::log_tx_state(r);
  }

  if (log::enabled(od::TARGET, log::Level::Debug)) {
    log::event(od::TARGET, log::Level::Debug, "RESOURCE_REQ_RX",
               {{"rh", to_hex(r.resource_hash)},
                {"n_req", std::to_string(wanted_count)},
                {"matched", std::to_string(served.size())},
                {"first_req_idx", served.empty() ? std::string("none") : std::to_string(served.front())},
                {"distinct_sent", std::to_string(distinct_sent)},
                {"num_parts", std::to_string(r.part_count)},
                {"status", od::status_text(r.status)}});
  }
  // Not an error for the caller: the hashes were unknown or outside the search range, and the
  // answer simply has no parts.
  if (wanted_count > 0 && served.empty() && log::enabled(od::TARGET, log::Level::Warn)) {
    log::event(od::TARGET, log::Level::Warn, "RESOURCE_REQ_NO_MATCH",
               {{"rh", to_hex(r.resource_hash)},
                {"n_req", std::to_string(wanted_count)},
                {"search_start", std::to_string(search_start)},
                {"search_end", std::to_string(search_end)}});
  }
  out.parts = std::move(served);
  return out;
}

// Wraps answer_part_request for callers that want finished packets: copies each part's bytes and
// puts the hashmap update, if there is one, last.
std::expected<std::vector<ResourcePacket>, ResourceError> handle_part_request(OutgoingResource& r, ByteView request,
                                                                              const ResourceLinkParams& link,
                                                                              RandomSource& random,
                                                                              std::uint64_t now_ms) {
  auto answer = answer_part_request(r, request, link, random, now_ms);
  if (!answer) return std::unexpected(answer.error());
  std::vector<ResourcePacket> out;
  out.reserve(answer->parts.size() + 1);
  for (std::size_t k : answer->parts) {
    const ByteView part = r.parts[k];
    out.push_back({PacketContext::Resource, Bytes(part.begin(), part.end())});
  }
  if (answer->hashmap_update) out.push_back({PacketContext::ResourceHmu, std::move(*answer->hashmap_update)});
  return out;
}

// Accepts a proof in any status but Failed, so it may arrive before all parts are counted as sent.
// A wrong proof leaves the resource as it was, and a later correct one still completes it.
std::expected<void, ResourceError> validate_resource_proof(OutgoingResource& r, ByteView proof) {
  if (r.status == ResourceStatus::Failed) return std::unexpected(ResourceError::Kind::Cancelled);
  // The size is tested first because the two 32-byte views below need all 64 bytes.
  if (proof.size() != 64 || !constant_time_equal(proof.subspan(0, 32), r.resource_hash) ||
      !constant_time_equal(proof.subspan(32, 32), r.expected_proof)) {
    return std::unexpected(ResourceError::Kind::InvalidProof);
  }
  r.status = ResourceStatus::Complete;
  od::log_tx_state(r);
  return {};
}

// Matches check_outgoing_timeout, which acts as soon as the idle time reaches the span, so a timer
// set for exactly this moment is not early.
std::optional<std::uint64_t> outgoing_deadline(const OutgoingResource& r, std::uint64_t rtt_ms) {
  const auto span = od::deadline_span(r, rtt_ms);
  if (!span) return std::nullopt;
  return saturating_add(r.last_activity_ms, *span);
}

ResourceTimerAction check_outgoing_timeout(OutgoingResource& r, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  const auto span = od::deadline_span(r, rtt_ms);
  // A clock reading before the last activity counts as no idle time instead of wrapping to a huge
  // one.
  const std::uint64_t idle = now_ms > r.last_activity_ms ? now_ms - r.last_activity_ms : 0;
  if (!span || idle < *span) return timer_action::Nothing{};

  switch (r.status) {
    case ResourceStatus::Advertised: {
      ++r.advertisement_retries;
      if (log::enabled(od::TARGET, log::Level::Debug)) {
        log::event(od::TARGET, log::Level::Debug, "RESOURCE_TX_STATE",
                   {{"rh", to_hex(r.resource_hash)},
                    {"status", od::status_text(r.status)},
                    {"retries", std::to_string(r.retries)},
                    {"adv_retries", std::to_string(r.advertisement_retries)}});
      }
      // The count was raised just before, so a limit of four allows three resends. Each resend
      // repeats the stored advertisement and restarts the wait.
      if (r.advertisement_retries < od::advertisement_retry_limit(r, rtt_ms)) {
        r.last_activity_ms = now_ms;
        return timer_action::Resend{r.advertisement};
      }
      r.status = ResourceStatus::Failed;
      return timer_action::Failed{ResourceError::Kind::Timeout};
    }
    // There is nothing to resend, because the receiver drives the transfer with its requests; a
    // silence this long ends it.
    case ResourceStatus::Transferring:
      r.status = ResourceStatus::Failed;
      return timer_action::Failed{ResourceError::Kind::PartRequestTimeout};
    // Only AwaitingProof gets here, since deadline_span gives the remaining statuses no span and
    // the function has already returned.
    default: {
      r.last_activity_ms = now_ms;
      ++r.retries;
      od::log_tx_state(r);
      if (r.retries < od::PROOF_QUERY_LIMIT) {
        // Resource hash and expected proof, in the same 64-byte layout that
        // validate_resource_proof accepts.
        Bytes query(r.resource_hash.begin(), r.resource_hash.end());
        query.insert(query.end(), r.expected_proof.begin(), r.expected_proof.end());
        return timer_action::QueryProof{std::move(query)};
      }
      r.status = ResourceStatus::Failed;
      return timer_action::Failed{ResourceError::Kind::ProofTimeout};
    }
  }
}

// Upper bound on the wait for one segment's proof plus the advertising of another. The local
// resource only feeds status and part count to the timing formulas. At an RTT of 100 ms this is 4
// * 10300 + 4 * 1600 = 47600 ms. Both statuses used have a span, so the dereferences hold.
std::uint64_t segment_gap_limit_ms(std::uint64_t rtt_ms) {
  OutgoingResource r;
  r.status = ResourceStatus::AwaitingProof;
  const std::uint64_t proof_wait = saturating_mul(od::PROOF_QUERY_LIMIT, *od::deadline_span(r, rtt_ms));
  r.status = ResourceStatus::Advertised;
  // The retry limit grows with the part count up to this factor.
  r.part_count = od::MAX_PART_FACTOR;
  const std::uint64_t advertising =
      saturating_mul(od::advertisement_retry_limit(r, rtt_ms), *od::deadline_span(r, rtt_ms));
  return saturating_add(proof_wait, advertising);
}

std::uint32_t parts_sent_count(const OutgoingResource& r) { return r.sent_count; }

// Counts parts handed out, not parts proven, so it can read 1.0 while the proof is still awaited.
// Without parts it returns 1.0 rather than dividing by zero.
float outgoing_progress(const OutgoingResource& r) {
  if (r.part_count == 0) return 1.0f;
  return static_cast<float>(parts_sent_count(r)) / static_cast<float>(r.part_count);
}

}  // namespace quonet_core::resource
