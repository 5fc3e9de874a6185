/*
 * Turns an accepted advertisement into a full set of received parts and then into checked data.
 * new_incoming_resource sizes the part and hashmap slots and builds the first request; from then
 * on arriving parts, hashmap updates and expired timeouts lead to further requests, which
 * request_next_parts builds from the shared IncomingResource. The last missing part moves the
 * status from Transferring to Assembling, and assemble_resource then decrypts, checks the hash and
 * stores the proof that resource_proof_data hands out. Callers may run advance_resource_assembly
 * between parts to decrypt early, but that output counts only once assemble_resource has finished
 * the token and compared the hash. Times are passed in as milliseconds, and nothing here sends the
 * requests: they are returned to the caller.
 */
#include "quonet_core/resource/incoming.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_core/saturating.h"

namespace quonet_core::resource {

namespace incoming_detail {

constexpr std::string_view INCOMING_TARGET = "quonet_core::resource";
constexpr std::uint64_t INCOMING_U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Parts beyond the requested window that an arriving part may still match:
// the sender may have sent a little ahead of the last request.
constexpr std::uint64_t INCOMING_MATCH_SLACK = 4;
// Largest gap, in milliseconds, that fits the 16-bit entries of gap_ring; longer ones are stored
// as this value.
constexpr std::uint64_t INCOMING_GAP_CAP = 65535;
constexpr std::size_t INCOMING_METADATA_LENGTH_SIZE = 3;
// The random bytes the sender puts before the payload inside the token.
constexpr std::size_t INCOMING_RANDOM_PREFIX_SIZE = 4;
// Room reserved for received parts before they arrive: a little more than
// the token of one whole segment.
constexpr std::size_t PARTS_RESERVE_LIMIT = std::size_t{1} << 21;

std::string incoming_status_field(ResourceStatus s) { return std::to_string(static_cast<unsigned>(s)); }

std::string incoming_rh_field(const IncomingResource& res) { return to_hex(res.resource_hash); }

std::uint64_t incoming_part_total(const IncomingResource& res) { return res.parts.size(); }

// The hashmap segment number: a positive fixint or an unsigned 8/16/32/64-bit
// integer, nothing else.
std::optional<std::uint64_t> read_hmu_segment(ByteView in, std::size_t& cursor) {
  if (cursor >= in.size()) return std::nullopt;
  const std::uint8_t marker = in[cursor];
  if (marker <= 0x7F) {
    ++cursor;
    return marker;
  }
  std::size_t width = 0;
  switch (marker) {
    case 0xCC:
      width = 1;
      break;
    case 0xCD:
      width = 2;
      break;
    case 0xCE:
      width = 4;
      break;
    case 0xCF:
      width = 8;
      break;
    default:
      return std::nullopt;
  }
  // The marker byte is known to be there, so the subtraction cannot wrap. On failure the cursor
  // stays where it was.
  if (in.size() - cursor - 1 < width) return std::nullopt;
  std::uint64_t value = 0;
  // Big-endian: the bytes CD 01 02 give (1 << 8) | 2 = 258 and move the cursor by 3.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | in[cursor + 1 + i];
  cursor += 1 + width;
  return value;
}

}  // namespace incoming_detail

using namespace incoming_detail;

// Must run after resize, because the room reserved depends on the number of slots. Dividing the
// limit by the stride avoids overflow in the product: with a stride of 464, up to 4519 parts
// reserve their exact size, and from 4520 on the limit is used.
void ReceivedParts::set_stride(std::size_t stride) {
  stride_ = stride;
  // Address space only until parts land in it; a hostile advertisement's
  // size gets no more than a segment's room ahead of its parts.
  const std::size_t want = lengths_.size() <= PARTS_RESERVE_LIMIT / std::max<std::size_t>(stride, 1)
                               ? lengths_.size() * stride
                               : PARTS_RESERVE_LIMIT;
  bytes_.reserve(want);
}

// Each part has a fixed place at index times stride, so a part that comes early leaves a
// zero-filled hole that a later call overwrites. The index must be below the slot count and the
// part no longer than the stride, or it would run into its neighbour; receive_resource_part checks
// both before calling.
void ReceivedParts::store(std::size_t index, ByteView part) {
  const std::size_t at = index * stride_;
  // Parts mostly arrive in order, each right after the last: appended, its
  // room is written once, not zeroed first and then overwritten.
  if (bytes_.size() < at) bytes_.resize(at);
  if (bytes_.size() == at) {
    bytes_.insert(bytes_.end(), part.begin(), part.end());
  } else {
    if (bytes_.size() < at + part.size()) bytes_.resize(at + part.size());
    if (!part.empty()) std::memcpy(bytes_.data() + at, part.data(), part.size());
  }
  // The true length is kept apart from the bytes because a part may be shorter than its slot, and
  // zero fill must not be taken for data.
  lengths_[index] = static_cast<std::uint32_t>(part.size());
}

// Refuses sizes that contradict each other or exceed the limit before room is made for parts,
// since all these numbers come from the other end. On success the resource is already Transferring
// and its first request is counted as sent at now_ms, so the caller should send it right away.
std::expected<IncomingStart, ResourceError> new_incoming_resource(const ResourceAdvertisement& adv,
                                                                  std::uint64_t part_size, std::uint64_t now_ms,
                                                                  std::uint64_t size_limit,
                                                                  ResourceWindowPolicy policy) {
  using K = ResourceError::Kind;
  if (adv.transfer_size > size_limit) return std::unexpected(K::ResourceTooLarge);
  // A total of 0 segments is treated as 1, so the size bound below is never zero for that reason.
  const std::uint64_t segments = std::max<std::uint64_t>(adv.total_segments, 1);
  if (adv.data_size > saturating_mul(segments, RESOURCE_SEGMENT_SIZE)) return std::unexpected(K::InvalidAdvertisement);
  if (part_size == 0) return std::unexpected(K::InvalidRequest);
  // Division rounded up without an addition that could overflow: 1000 bytes in parts of 464 give 2
  // + 1 = 3 parts.
  const std::uint64_t count = adv.transfer_size / part_size + (adv.transfer_size % part_size != 0 ? 1 : 0);
  // The count worked out here is the one used from now on. The advertised count may be lower, but
  // not higher, and the result must fit the 32-bit part_count.
  if (count > std::numeric_limits<std::uint32_t>::max() || adv.part_count > count) {
    return std::unexpected(K::InvalidAdvertisement);
  }

  IncomingStart start;
  IncomingResource& res = start.resource;
  res.parts.resize(count);
  res.parts.set_stride(static_cast<std::size_t>(part_size));
  res.hashmap.resize(count);
  // A tail of fewer than 4 bytes is dropped, and so are hashes past the last part. The slots left
  // empty are filled later by apply_hashmap_update.
  const std::uint64_t advertised = std::min<std::uint64_t>(adv.hashmap.size() / 4, count);
  for (std::uint64_t i = 0; i < advertised; ++i) {
    res.hashmap[i] = to_array<4>(ByteView(adv.hashmap).subspan(i * 4, 4));
  }
  res.hashmap_height = advertised;
  res.request_id = adv.request_id;
  res.resource_hash = adv.resource_hash;
  res.first_segment_hash = adv.origin_hash;
  res.transfer_size = adv.transfer_size;
  res.data_size = adv.data_size;
  res.part_size = part_size;
  res.random_hash = adv.random_hash;
  res.part_count = static_cast<std::uint32_t>(count);
  res.segment_index = adv.segment_index;
  res.total_segments = adv.total_segments;
  res.flags = adv.flags;
  res.window = ResourceWindow{};
  res.policy = policy;
  res.status = ResourceStatus::Transferring;
  res.last_progress_time = now_ms;
  // Comes last because it reads the hashmap, its height and the window set above.
  start.request = request_next_parts(res);
  res.last_request_time = now_ms;
  return start;
}

// Builds a marker byte, the last known map hash if the map ran out, the resource hash, and then
// the 4-byte hashes of the wanted parts. It also starts a new round: outstanding is counted afresh
// and the round totals are cleared. It does not touch last_request_time, so each caller sets that
// afterwards.
Bytes request_next_parts(IncomingResource& res) {
  const std::uint64_t n = incoming_part_total(res);
  res.outstanding = 0;
  while (res.consecutive_height < n && res.parts.has(res.consecutive_height)) ++res.consecutive_height;

  Bytes hashes;
  bool exhausted = false;
  // The window limits positions, not the number of hashes. With a height of 10 and a window of 4
  // it looks at parts 10 to 13; if 11 is already here, it asks for 10, 12 and 13.
  const std::uint64_t end = std::min(n, saturating_add(res.consecutive_height, res.window.window));
  for (std::uint64_t i = res.consecutive_height; i < end; ++i) {
    if (res.parts.has(i)) continue;
    // A part can only be asked for by its hash, so the scan stops at the first unknown one. The
    // hashes gathered before it still go into the request.
    if (!res.hashmap[i]) {
      exhausted = true;
      break;
    }
    hashes.insert(hashes.end(), res.hashmap[i]->begin(), res.hashmap[i]->end());
    ++res.outstanding;
  }

  Bytes request;
  // 37 is the longest head: 1 marker byte, 4 bytes of map hash and 32 bytes of resource hash.
  request.reserve(37 + hashes.size());
  if (exhausted) {
    request.push_back(PART_REQUEST_EXHAUSTED);
    // Tells the sender where the known part of the map ends. It stays all zero when there is no
    // such entry, so the layout keeps its length.
    PartHash last{};
    if (res.hashmap_height == 0) {
      log::message(INCOMING_TARGET, log::Level::Warn, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
    } else if (res.hashmap_height > n || !res.hashmap[res.hashmap_height - 1]) {
      log::message(INCOMING_TARGET, log::Level::Warn, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
    } else {
      last = *res.hashmap[res.hashmap_height - 1];
    }
    request.insert(request.end(), last.begin(), last.end());
    // Stays set until apply_hashmap_update clears it; meanwhile a finished round sends no request
    // of its own.
    res.waiting_for_hmu = true;
    log::messagef(INCOMING_TARGET, log::Level::Debug,
                  "REQ: HASHMAP_EXHAUSTED, hashmap_height={}, last_map_hash={}, outstanding={}, "
                  "consecutive_height={}, window={}",
                  res.hashmap_height, to_hex(last), res.outstanding, res.consecutive_height, res.window.window);
  } else {
    request.push_back(PART_REQUEST_MORE);
    log::messagef(INCOMING_TARGET, log::Level::Debug,
                  "REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, hashmap_height={}, window={}",
                  res.outstanding, res.consecutive_height, res.hashmap_height, res.window.window);
  }
  request.insert(request.end(), res.resource_hash.begin(), res.resource_hash.end());
  request.insert(request.end(), hashes.begin(), hashes.end());
  res.round_parts = 0;
  res.round_bytes = 0;
  return request;
}

// Parts carry no index, so the place is found by comparing the part's map hash with the empty
// slots near the window. An accepted part updates the byte counts, the arrival gaps and the rates;
// the last one of a round also adjusts the window and brings either the next request or
// completion. A rejected part returns a default result and changes nothing in the resource.
ReceivedPart receive_resource_part(IncomingResource& res, ByteView part, std::uint64_t now_ms) {
  if (res.status != ResourceStatus::Transferring) {
    log::event(INCOMING_TARGET, log::Level::Debug, "RESOURCE_PART_REJECT",
               {{"rh", incoming_rh_field(res)},
                {"reason", "not_transferring"},
                {"status", incoming_status_field(res.status)}});
    return {};
  }
  // A matching map hash says nothing about the length: without these bounds
  // a sender could pass the size limit with long parts.
  if (part.size() > res.part_size || saturating_add(res.received_bytes, part.size()) > res.transfer_size) {
    log::event(INCOMING_TARGET, log::Level::Debug, "RESOURCE_PART_REJECT",
               {{"rh", incoming_rh_field(res)}, {"reason", "oversized"}, {"len", std::to_string(part.size())}});
    return {};
  }
  const std::uint64_t n = incoming_part_total(res);
  const PartHash mh = part_map_hash(part, res.random_hash);
  // consecutive_height moves only in request_next_parts, so this start holds still for a whole
  // round. With a height of 10, a window of 4 and the slack of 4, slots 10 to 17 are searched.
  const std::uint64_t win_start = res.consecutive_height;
  const std::uint64_t win_end =
      std::min(n, saturating_add(win_start, saturating_add(res.window.window, INCOMING_MATCH_SLACK)));
  std::optional<std::uint64_t> index;
  for (std::uint64_t i = win_start; i < win_end; ++i) {
    // Filled slots are passed over, so a repeated part finds no match unless another empty slot in
    // range has the same hash. Its bytes are then not counted twice.
    if (!res.parts.has(i) && res.hashmap[i] && *res.hashmap[i] == mh) {
      index = i;
      break;
    }
  }
  if (!index) {
    log::event(INCOMING_TARGET, log::Level::Debug, "RESOURCE_PART_REJECT",
               {{"rh", incoming_rh_field(res)},
                {"reason", "no_matching_hash"},
                {"mh", to_hex(mh)},
                {"consecutive", std::to_string(res.consecutive_height)},
                {"win_start", std::to_string(win_start)},
                {"win_end", std::to_string(win_end)}});
    return {};
  }

  res.parts.store(static_cast<std::size_t>(*index), part);
  ++res.received_count;
  res.received_bytes = saturating_add(res.received_bytes, part.size());
  // Saturating, because parts matched through the slack were not counted when the request was
  // built.
  res.outstanding = saturating_sub(res.outstanding, 1);
  res.last_progress_time = now_ms;
  ++res.round_parts;
  res.round_bytes = saturating_add(res.round_bytes, part.size());

  const auto now32 = static_cast<std::uint32_t>(now_ms);
  if (res.part_arrived) {
    // Unsigned 32-bit subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 the
    // gap is 32.
    const std::uint32_t gap = now32 - res.last_part_arrival;
    res.gap_ring[res.gap_count % 4] = static_cast<std::uint16_t>(std::min<std::uint64_t>(gap, INCOMING_GAP_CAP));
    // The count runs 0 to 7 and then returns to 4, not 0. A value of 4 or more thus means the ring
    // is full, and since 7 % 4 is 3 and 4 % 4 is 0, the next write still lands on the oldest
    // entry.
    res.gap_count = res.gap_count >= 7 ? 4 : static_cast<std::uint8_t>(res.gap_count + 1);
  }
  res.last_part_arrival = now32;
  res.part_arrived = true;
  res.retries = 0;
  if (log::enabled(INCOMING_TARGET, log::Level::Debug)) {
    log::event(INCOMING_TARGET, log::Level::Debug, "RESOURCE_PART_RX",
               {{"rh", incoming_rh_field(res)},
                {"idx", std::to_string(*index)},
                {"outstanding", std::to_string(res.outstanding)},
                {"consecutive", std::to_string(res.consecutive_height)}});
  }

  // Only the first part of a round is timed from the request. The rate is in bytes per second,
  // based on the mean part length: 464 bytes after 116 ms give 4000. When no time has passed the
  // old rate stays, which also avoids dividing by zero.
  if (res.last_request_time && now_ms > *res.last_request_time && res.round_parts == 1) {
    const std::uint64_t expected_len = n == 0 ? res.part_size : res.transfer_size / n;
    res.first_part_rate = saturating_mul(expected_len, 1000) / (now_ms - *res.last_request_time);
  }
  if (res.outstanding > 0) return {PartOutcome::Accepted, {}};

  const std::uint64_t elapsed = res.last_request_time ? saturating_sub(now_ms, *res.last_request_time) : 0;
  // An elapsed time of zero is taken as 1 ms to keep the division valid.
  const std::uint64_t round_rate = saturating_mul(res.round_bytes, 1000) / std::max<std::uint64_t>(elapsed, 1);
  update_resource_window(res.window, res.policy, res.first_part_rate, round_rate);
  // Cannot wrap: each counted part filled a slot that was empty before.
  const std::uint64_t missing = n - res.received_count;
  // Once per round of a transfer: its fields are built only when enabled.
  if (log::enabled(INCOMING_TARGET, log::Level::Debug)) {
    log::event(INCOMING_TARGET, log::Level::Debug, "RESOURCE_RW",
               {{"rh", incoming_rh_field(res)},
                {"round", std::to_string(res.window.rounds)},
                {"window", std::to_string(res.window.window)},
                {"wmax", std::to_string(res.window.window_max)},
                {"rate", std::to_string(res.first_part_rate)},
                {"outst", std::to_string(missing)},
                {"t", std::to_string(elapsed)}});
  }
  if (missing == 0) {
    res.status = ResourceStatus::Assembling;
    return {PartOutcome::Complete, {}};
  }
  // The missing hashes were already asked for, so the next request comes from
  // apply_hashmap_update, or from the timeout if the update is lost.
  if (res.waiting_for_hmu) {
    log::messagef(INCOMING_TARGET, log::Level::Debug,
                  "Window complete but waiting_for_hmu=true, consecutive_height={}, hashmap_height={}",
                  res.consecutive_height, res.hashmap_height);
    return {PartOutcome::Accepted, {}};
  }
  // Built after the window update, so the new round already uses the new size.
  ReceivedPart out{PartOutcome::Request, request_next_parts(res)};
  res.last_request_time = now_ms;
  return out;
}

// Expects the 32-byte resource hash followed by a MessagePack array of two: the segment number and
// a binary string of joined map hashes. An update for another resource fails on the hash.
std::expected<HashmapUpdate, ResourceError> parse_hashmap_update(ByteView payload, const Hash32& resource_hash) {
  const ResourceError invalid(ResourceError::Kind::InvalidHashmap);
  if (payload.size() <= resource_hash.size() ||
      !std::equal(resource_hash.begin(), resource_hash.end(), payload.begin())) {
    return std::unexpected(invalid);
  }
  std::size_t cursor = resource_hash.size();
  // 0x92 marks an array of exactly two elements. The size check above guarantees that this byte
  // exists.
  if (payload[cursor] != 0x92 || payload.size() - cursor < 2) return std::unexpected(invalid);
  ++cursor;
  const auto segment = read_hmu_segment(payload, cursor);
  if (!segment) return std::unexpected(invalid);
  const auto hashes = msgpack::read_bin(payload, cursor);
  if (!hashes) return std::unexpected(invalid);
  return HashmapUpdate{*segment, *hashes};
}

// Fills the hashmap slots of one map segment and returns the next request, which can now name
// parts whose hashes were unknown. Fails without changing the resource when the payload does not
// parse or the segment number is too large.
std::expected<Bytes, ResourceError> apply_hashmap_update(IncomingResource& res, std::uint64_t now_ms,
                                                         ByteView payload) {
  if (res.status == ResourceStatus::Failed) return std::unexpected(ResourceError::Kind::Cancelled);
  const auto update = parse_hashmap_update(payload, res.resource_hash);
  if (!update) return std::unexpected(update.error());
  const std::uint64_t entries = update->hashes.size() / 4;
  // Keeps the multiplication for the base below from overflowing.
  if (update->segment > INCOMING_U64_MAX / RESOURCE_HASHMAP_SEGMENT_ENTRIES) {
    log::messagef(INCOMING_TARGET, log::Level::Warn, "HMU rejected: segment={} does not fit the hashmap (seg_len={})",
                  update->segment, update->hashes.size());
    return std::unexpected(ResourceError::Kind::InvalidHashmap);
  }
  log::messagef(INCOMING_TARGET, log::Level::Debug,
                "HMU received: segment={}, seg_len={}, num_entries={}, hashmap_height_before={}", update->segment,
                update->hashes.size(), entries, res.hashmap_height);
  const std::uint64_t base = update->segment * RESOURCE_HASHMAP_SEGMENT_ENTRIES;
  const std::uint64_t n = incoming_part_total(res);
  // base < n is tested before n - base is evaluated, as the unsigned difference would otherwise
  // wrap. Entries past the last part are ignored.
  for (std::uint64_t k = 0; k < entries && base < n && k < n - base; ++k) {
    auto& slot = res.hashmap[base + k];
    // Only newly filled slots are counted, so a repeated update does not raise the height.
    // request_next_parts uses the height as the end of the known map, which holds while the map
    // fills from the front without holes.
    if (!slot) ++res.hashmap_height;
    slot = to_array<4>(update->hashes.subspan(k * 4, 4));
  }
  // Cleared before the request is built, since that call sets it again if the map still falls
  // short.
  res.waiting_for_hmu = false;
  res.retries = 0;
  Bytes request = request_next_parts(res);
  res.last_request_time = now_ms;
  return request;
}

// Answers an advertisement with the same hash while no part has arrived yet, when the first
// request may have been lost. It restarts the timeout but leaves the retry count alone; once a
// part has arrived, it gives nothing.
std::optional<Bytes> rerequest_parts(IncomingResource& res, const Hash32& advertised_hash, std::uint64_t now_ms) {
  if (res.status != ResourceStatus::Transferring || res.part_arrived || advertised_hash != res.resource_hash) {
    return std::nullopt;
  }
  Bytes request = request_next_parts(res);
  res.last_progress_time = now_ms;
  res.last_request_time = now_ms;
  return request;
}

// Returns the largest of three estimates: one from the measured gaps between parts, one from the
// round trip plus the caller's allowances, and one from the parts still outstanding. Sums and
// products saturate, so extreme inputs give a long wait instead of a wrapped, short one.
std::uint64_t part_timeout_ms(const IncomingResource& res, std::uint64_t rtt_ms, std::uint64_t delay_allowance_a,
                              std::uint64_t delay_allowance_b) {
  const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
  const std::uint64_t n = incoming_part_total(res);
  std::uint64_t per_part = r;
  if (n != 0 && res.first_part_rate != 0) {
    // Mean part length over the measured rate, in milliseconds, but no more than a round trip.
    // Until a rate is known the round trip itself is used.
    per_part = std::min(r, saturating_mul(res.transfer_size, 1000) / n / res.first_part_rate);
  }

  std::uint64_t gap_term = 0;
  if (res.gap_count != 0) {
    const std::uint64_t k = std::min<std::uint64_t>({res.gap_count, std::max<std::uint64_t>(res.window.window, 1), 4});
    std::array<std::uint16_t, 4> recent{};
    // Walks back from the newest gap; k never exceeds gap_count, so the index does not go below
    // zero.
    for (std::uint64_t i = 0; i < k; ++i) recent[i] = res.gap_ring[(res.gap_count - 1 - i) % 4];
    std::sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(k));
    // The lower median, so one long pause does not stretch the estimate: gaps of 10, 20, 30 and 40
    // give 20, which a window of 4 turns into 80 ms.
    const std::uint64_t median = recent[(k - 1) / 2];
    gap_term = std::min(saturating_add(saturating_mul(96, r), 78000), saturating_mul(res.window.window, median));
  }

  const std::uint64_t arrival_factor = res.part_arrived ? 2 : 4;
  // For example, with a 200 ms round trip, no rate yet, 4 parts outstanding and none arrived, this
  // is 200 * 4 * 4 + 250 = 3450 ms. Each retry adds 500 ms.
  const std::uint64_t activity = saturating_add(
      saturating_add(
          saturating_mul(saturating_mul(per_part, std::max<std::uint64_t>(res.outstanding, 1)), arrival_factor), 250),
      saturating_mul(res.retries, 500));
  const std::uint64_t allowance =
      saturating_add(saturating_add(r, delay_allowance_b), saturating_mul(res.window.window, delay_allowance_a));
  return std::max(gap_term, std::max(allowance, activity));
}

// The moment from which check_incoming_timeout acts, given the same round trip and allowances. It
// moves with each accepted part, so it has to be asked for again after a change.
std::optional<std::uint64_t> incoming_deadline(const IncomingResource& res, std::uint64_t rtt_ms,
                                               std::uint64_t delay_allowance_a, std::uint64_t delay_allowance_b) {
  if (res.status != ResourceStatus::Transferring) return std::nullopt;
  return saturating_add(res.last_progress_time, part_timeout_ms(res, rtt_ms, delay_allowance_a, delay_allowance_b));
}

// Does nothing until the wait since the last progress is used up, then either gives up or asks
// again with a smaller window. An accepted part or a hashmap update sets the retry count back to
// zero, so only expiries in a row lead to failure.
ResourceTimerAction check_incoming_timeout(IncomingResource& res, std::uint64_t now_ms, std::uint64_t rtt_ms,
                                           std::uint64_t delay_allowance_a, std::uint64_t delay_allowance_b) {
  if (res.status != ResourceStatus::Transferring ||
      saturating_sub(now_ms, res.last_progress_time) <
          part_timeout_ms(res, rtt_ms, delay_allowance_a, delay_allowance_b)) {
    return timer_action::Nothing{};
  }
  res.retries = saturating_add(res.retries, 1);
  log::messagef(INCOMING_TARGET, log::Level::Debug,
                "Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, hashmap_height={}, "
                "outstanding={}",
                res.retries, INCOMING_MAX_RETRIES, res.waiting_for_hmu, res.consecutive_height, res.hashmap_height,
                res.outstanding);
  // Tested after the increment: the expiry that reaches the maximum fails the resource and sends
  // no further request.
  if (res.retries >= INCOMING_MAX_RETRIES) {
    res.status = ResourceStatus::Failed;
    return timer_action::Failed{ResourceError::Kind::Timeout};
  }
  shrink_resource_window(res.window, res.policy);
  // Gives the retry a full wait of its own; otherwise the next check would expire at once.
  res.last_progress_time = now_ms;
  Bytes request = request_next_parts(res);
  res.last_request_time = now_ms;
  return timer_action::Resend{std::move(request)};
}

namespace incoming_detail {

bool incoming_ahead_key_matches(const IncomingAssembly& ahead, ByteView token_key) {
  return token_key.size() == ahead.key.size() && std::equal(token_key.begin(), token_key.end(), ahead.key.begin());
}

// Hashes the payload decrypted so far but its last block, which may hold
// the padding.
void incoming_hash_ahead(IncomingAssembly& ahead) {
  // Compressed resources have no running hash, because the resource hash covers the data after
  // decompression.
  if (!ahead.payload_hash) return;
  const ByteView plain = ahead.stream.unverified_plaintext();
  constexpr std::size_t MAY_BE_PADDING = 16;
  if (plain.size() < ahead.hashed + MAY_BE_PADDING) return;
  // With 100 bytes decrypted, hashing stops at 84. The rest is hashed later, either here once more
  // plaintext follows or in assemble_resource when the padding is gone.
  const std::size_t upto = plain.size() - MAY_BE_PADDING;
  ahead.payload_hash->update(plain.subspan(ahead.hashed, upto - ahead.hashed));
  ahead.hashed = upto;
}

}  // namespace incoming_detail

// True when the next part in order is present but not yet decrypted, so the caller can tell
// whether advance_resource_assembly has work.
bool resource_assembly_behind(const IncomingResource& res) {
  if (res.status != ResourceStatus::Transferring) return false;
  const std::size_t next = res.ahead ? res.ahead->next_part : 0;
  return next < res.parts.size() && res.parts.has(next);
}

// Decrypts up to max_parts of the parts that follow on without a hole, which spreads the work over
// the transfer instead of leaving it all to the end. The stream takes the parts strictly in order,
// so it stops at the first missing one. The plaintext is still unverified here and must not be
// used before assemble_resource succeeds.
void advance_resource_assembly(IncomingResource& res, ByteView token_key, std::size_t max_parts) {
  if (res.status != ResourceStatus::Transferring || token_key.size() != crypto::TOKEN_KEY_SIZE) return;
  if (!res.ahead) {
    if (res.parts.empty() || !res.parts.has(0)) return;
    Bytes plain;
    plain.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(res.transfer_size, PARTS_RESERVE_LIMIT)));
    auto stream = TokenOpenStream::open(token_key, INCOMING_RANDOM_PREFIX_SIZE, std::move(plain));
    if (!stream) return;
    IncomingAssembly ahead{.stream = std::move(*stream), .payload_hash = std::nullopt, .hashed = 0, .next_part = 0};
    std::copy(token_key.begin(), token_key.end(), ahead.key.begin());
    if (!res.flags.compressed) ahead.payload_hash.emplace();
    res.ahead.emplace(std::move(ahead));
  } else if (!incoming_ahead_key_matches(*res.ahead, token_key)) {
    return;
  }
  IncomingAssembly& ahead = *res.ahead;
  for (std::size_t taken = 0; taken < max_parts && ahead.next_part < res.parts.size() && res.parts.has(ahead.next_part);
       ++taken) {
    ahead.stream.update(*res.parts[ahead.next_part]);
    ++ahead.next_part;
  }
  incoming_hash_ahead(ahead);
}

// Needs the Assembling status, which receive_resource_part sets on the last part. A failed
// decryption leaves that status and the parts in place, so a call with a different key can still
// succeed; a payload that does not match its hash makes the resource Corrupt for good.
std::expected<AssembledResource, ResourceError> assemble_resource(IncomingResource& res, ByteView token_key) {
  using K = ResourceError::Kind;
  if (res.status != ResourceStatus::Assembling) return std::unexpected(K::InvalidRequest);
  std::vector<ByteView> pieces;
  pieces.reserve(res.parts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < res.parts.size(); ++i) {
    const auto p = res.parts[i];
    if (!p) return std::unexpected(K::HashMismatch);
    pieces.push_back(*p);
    total += p->size();
  }
  if (token_key.size() != crypto::TOKEN_KEY_SIZE || total < crypto::TOKEN_MIN_SIZE) {
    return std::unexpected(K::CryptoError);
  }
  Bytes payload;
  std::expected<std::size_t, crypto::CipherError> plain_len = std::unexpected(crypto::CipherError::InvalidData);
  std::optional<Sha256OfPrefix> hashed_ahead;
  if (res.ahead && incoming_ahead_key_matches(*res.ahead, token_key)) {
    // Only the parts since the last advance are left, then the MAC decides.
    IncomingAssembly& ahead = *res.ahead;
    for (std::size_t i = ahead.next_part; i < pieces.size(); ++i) ahead.stream.update(pieces[i]);
    ahead.next_part = pieces.size();
    plain_len = ahead.stream.finish();
    if (plain_len) {
      payload = std::move(ahead.stream).take();
      if (ahead.payload_hash && ahead.hashed <= payload.size()) {
        // Continues where the early hashing stopped, now over the payload without padding, so the
        // bytes held back are included exactly once.
        ahead.payload_hash->update(ByteView(payload).subspan(ahead.hashed));
        hashed_ahead = std::move(ahead.payload_hash);
      }
    }
    // Dropped on success and on failure alike, since a finished stream cannot be continued. A
    // further call decrypts from the parts.
    res.ahead.reset();
  } else {
    // The parts are decrypted where they lie, and the payload comes out
    // without its random prefix: no joined copy of the token or the
    // plaintext.
    plain_len = token_decrypt_parts(token_key, pieces, INCOMING_RANDOM_PREFIX_SIZE, payload);
  }
  if (!plain_len) return std::unexpected(K::CryptoError);
  if (*plain_len < INCOMING_RANDOM_PREFIX_SIZE) return std::unexpected(K::HashMismatch);
  if (res.flags.compressed) {
    auto inflated = bzip2_decompress(payload, res.data_size);
    if (!inflated) return std::unexpected(K::DecompressionFailed);
    payload = std::move(*inflated);
  }

  // One hash state over the payload serves two digests, with the random hash for the check and
  // with the resource hash for the proof, so the payload is hashed only once. It must be taken
  // before the metadata is split off, because both digests cover the metadata too.
  const Sha256OfPrefix of_payload = hashed_ahead ? std::move(*hashed_ahead) : Sha256OfPrefix(payload);
  if (of_payload.with_suffix(res.random_hash) != res.resource_hash) {
    res.status = ResourceStatus::Corrupt;
    return std::unexpected(K::HashMismatch);
  }
  const Hash32 proof = of_payload.with_suffix(res.resource_hash);

  AssembledResource out;
  // Only the first segment carries the metadata; in later ones the whole payload is data even
  // though the flag is set.
  if (res.flags.has_metadata && res.segment_index == 1) {
    // A length prefix that runs past the payload came from a sender we
    // cannot trust with the rest either: no proof for it.
    if (payload.size() < INCOMING_METADATA_LENGTH_SIZE) {
      res.status = ResourceStatus::Corrupt;
      return std::unexpected(K::HashMismatch);
    }
    // Big-endian length: 00 01 2C means 300 bytes, so metadata fills offsets 3 to 302 and the data
    // starts at 303.
    const std::size_t len = (std::size_t{payload[0]} << 16) | (std::size_t{payload[1]} << 8) | payload[2];
    if (payload.size() - INCOMING_METADATA_LENGTH_SIZE < len) {
      res.status = ResourceStatus::Corrupt;
      return std::unexpected(K::HashMismatch);
    }
    const auto meta_begin = payload.begin() + INCOMING_METADATA_LENGTH_SIZE;
    const auto meta_end = meta_begin + static_cast<std::ptrdiff_t>(len);
    out.metadata = Bytes(meta_begin, meta_end);
    out.data.assign(meta_end, payload.end());
  } else {
    out.data = std::move(payload);
  }
  // Stored only after the last check, so a resource that failed has no proof to send.
  res.proof = proof;
  res.status = ResourceStatus::Complete;
  return out;
}

// Gives 64 bytes, the resource hash followed by the proof, and an error until assemble_resource
// has succeeded.
std::expected<Bytes, ResourceError> resource_proof_data(const IncomingResource& res) {
  if (!res.proof) return std::unexpected(ResourceError::Kind::InvalidRequest);
  Bytes out(res.resource_hash.begin(), res.resource_hash.end());
  out.insert(out.end(), res.proof->begin(), res.proof->end());
  return out;
}

// The share of parts received, not of bytes. A resource without parts counts as done, which also
// avoids dividing by zero.
float incoming_progress(const IncomingResource& res) {
  if (res.parts.empty()) return 1.0f;
  return static_cast<float>(static_cast<double>(res.received_count) / static_cast<double>(res.parts.size()));
}

}  // namespace quonet_core::resource
