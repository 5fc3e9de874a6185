/*
 * Reads and writes the MessagePack files for known destinations and packet hashes, and trims the
 * destination map to a size. The low-level readers take a cursor that moves only when a read
 * succeeds, so a caller can try one type and then skip the value. The decoders rest on that: they
 * settle where a value ends before interpreting it, so an entry of the wrong shape is dropped
 * without disturbing the next. Broken MessagePack is an error, except that known destinations can
 * also be salvaged up to the damage. A missing file reads as empty.
 */
#include "quonet_std/storage/storage_files.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "quonet_core/msgpack.h"
#include "quonet_std/atomic_file.h"

namespace quonet_std::storage {

namespace mp = quonet_core::msgpack;
using quonet_core::ByteView;
using quonet_core::Bytes;

namespace values {

namespace {

// Reads a big-endian number, most significant byte first: the bytes 01 02 with width 2 give 1 *
// 256 + 2 = 258. The position is compared first so that the subtraction cannot wrap around.
std::optional<std::uint64_t> storage_read_be(ByteView input, std::size_t pos, std::size_t width) {
  if (pos > input.size() || input.size() - pos < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input[pos + i];
  return value;
}

// A string of `width`-byte length at `cursor` (marker already at cursor).
std::optional<ByteView> storage_sized(ByteView input, std::size_t& cursor, std::size_t width) {
  auto len = storage_read_be(input, cursor + 1, width);
  if (!len) return std::nullopt;
  std::size_t start = cursor + 1 + width;
  // The length is compared with the bytes that remain, because adding an untrusted length to
  // `start` could overflow. For D9 03 61 62 63 at cursor 0, `start` is 2, three bytes remain, and
  // the cursor ends at 5.
  if (*len > input.size() - start) return std::nullopt;
  cursor = start + *len;
  return input.subspan(start, *len);
}

}  // namespace

// Classifies by the marker byte alone, so a known kind does not promise that the value is
// complete. The range tests rely on their order: each assumes that the lower ranges are already
// gone.
Kind peek_kind(ByteView input, std::size_t cursor) {
  if (cursor >= input.size()) return Kind::Invalid;
  std::uint8_t m = input[cursor];
  // Small integers sit at both ends of the marker range: 0x00 to 0x7F are 0 to 127, and 0xE0 to
  // 0xFF are -32 to -1.
  if (m <= 0x7F || m >= 0xE0) return Kind::Integer;
  if (m <= 0x8F) return Kind::Map;
  if (m <= 0x9F) return Kind::Array;
  if (m <= 0xBF) return Kind::Text;
  switch (m) {
    case 0xC0: return Kind::Nil;
    case 0xC2:
    case 0xC3: return Kind::Bool;
    case 0xC4:
    case 0xC5:
    case 0xC6: return Kind::Binary;
    case 0xCA:
    case 0xCB: return Kind::Float;
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF:
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: return Kind::Integer;
    case 0xD9:
    case 0xDA:
    case 0xDB: return Kind::Text;
    case 0xDC:
    case 0xDD: return Kind::Array;
    case 0xDE:
    case 0xDF: return Kind::Map;
    case 0xC7:
    case 0xC8:
    case 0xC9:
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8: return Kind::Ext;
    default: return Kind::Invalid;
  }
}

std::optional<ByteView> read_text(ByteView input, std::size_t& cursor) {
  if (cursor >= input.size()) return std::nullopt;
  std::uint8_t m = input[cursor];
  if (m >= 0xA0 && m <= 0xBF) {
    // The low five bits of a short string's marker are its length: 0xA7 announces 7 bytes.
    std::size_t len = m & 0x1F;
    if (len > input.size() - cursor - 1) return std::nullopt;
    ByteView text = input.subspan(cursor + 1, len);
    cursor += 1 + len;
    return text;
  }
  switch (m) {
    case 0xD9: return storage_sized(input, cursor, 1);
    case 0xDA: return storage_sized(input, cursor, 2);
    case 0xDB: return storage_sized(input, cursor, 4);
    default: return std::nullopt;
  }
}

std::optional<ByteView> read_byte_string(ByteView input, std::size_t& cursor) {
  if (cursor >= input.size()) return std::nullopt;
  switch (input[cursor]) {
    case 0xC4: return storage_sized(input, cursor, 1);
    case 0xC5: return storage_sized(input, cursor, 2);
    case 0xC6: return storage_sized(input, cursor, 4);
    // Strings are accepted where bytes are expected, so a hash or key stored as text-typed data
    // still loads. Callers that need real binary must look at peek_kind first.
    default: return read_text(input, cursor);
  }
}

std::optional<double> read_number(ByteView input, std::size_t& cursor) {
  if (cursor >= input.size()) return std::nullopt;
  std::uint8_t m = input[cursor];
  if (m <= 0x7F) {
    ++cursor;
    return static_cast<double>(m);
  }
  if (m >= 0xE0) {
    ++cursor;
    // The marker is the value in two's complement: 0xFF becomes -1 and 0xE0 becomes -32.
    return static_cast<double>(static_cast<std::int8_t>(m));
  }
  std::size_t width = 0;
  switch (m) {
    case 0xCC: case 0xD0: width = 1; break;
    case 0xCD: case 0xD1: width = 2; break;
    case 0xCA: case 0xCE: case 0xD2: width = 4; break;
    case 0xCB: case 0xCF: case 0xD3: width = 8; break;
    default: return std::nullopt;
  }
  auto bits = storage_read_be(input, cursor + 1, width);
  if (!bits) return std::nullopt;
  double value = 0;
  switch (m) {
    case 0xCA: value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits))); break;
    case 0xCB: value = std::bit_cast<double>(*bits); break;
    // A double holds integers exactly only up to 2^53, so larger 64-bit values are rounded.
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: value = static_cast<double>(*bits); break;
    // The signed cases narrow to their own width first so that the sign survives: D0 FE is read as
    // 254 and becomes -2.
    case 0xD0: value = static_cast<std::int8_t>(*bits); break;
    case 0xD1: value = static_cast<std::int16_t>(*bits); break;
    case 0xD2: value = static_cast<std::int32_t>(*bits); break;
    default: value = static_cast<double>(static_cast<std::int64_t>(*bits)); break;
  }
  cursor += 1 + width;
  return value;
}

bool skip_value(ByteView input, std::size_t& cursor) {
  return mp::msgpack_skip_value(input, cursor, STORAGE_NESTING_LIMIT);
}

std::expected<void, RuntimeError> check_value(ByteView input) {
  std::size_t cursor = 0;
  // Empty input gets its own message; the check below could only call it malformed.
  if (input.empty()) return std::unexpected(RuntimeError::serialization("unexpected end of MessagePack data"));
  if (!skip_value(input, cursor)) {
    return std::unexpected(RuntimeError::serialization(
        "invalid MessagePack data: malformed or truncated value, or nesting deeper than 1024"));
  }
  return {};
}

}  // namespace values

UseMarker UseMarker::from_number(double number) {
  // Not-a-number and both zeros give the default marker. Any negative number becomes Marked and
  // loses its magnitude, so -3.5 and -1 end up the same; a positive number is kept as it is.
  if (std::isnan(number) || number == 0) return {};
  if (number < 0) return {State::Marked, 0};
  return {State::Positive, number};
}

namespace {

// One known-destination entry; none when it does not fit.
std::optional<std::pair<quonet_core::Hash16, KnownDestinationRecord>> known_destination_entry(
    ByteView data, std::size_t key_at, std::size_t value_at) {
  // Both positions are passed by value, so reading here never moves the decoder's own cursor, and
  // giving up halfway is harmless.
  auto key = values::read_byte_string(data, key_at);
  if (!key || key->size() != 16) return std::nullopt;
  std::size_t c = value_at;
  auto count = mp::read_array_len(data, c);
  // The first four elements are required by position; a fifth, the use marker, is optional, and
  // anything after it is ignored.
  if (!count || *count < 4) return std::nullopt;

  KnownDestinationRecord record;
  auto time = values::peek_kind(data, c) == values::Kind::Integer || values::peek_kind(data, c) == values::Kind::Float
                  ? values::read_number(data, c)
                  : std::nullopt;
  if (!time) return std::nullopt;
  record.time = *time;

  if (auto hash = values::read_byte_string(data, c)) {
    record.packet_hash.assign(hash->begin(), hash->end());
  } else {
    // An unusable packet hash does not cost the entry: 32 zero bytes take its place. The failed
    // read left the cursor on the element, so it has to be skipped before the public key can be
    // read.
    record.packet_hash.assign(32, 0);
    values::skip_value(data, c);
  }

  auto public_key = values::read_byte_string(data, c);
  if (!public_key || public_key->size() != quonet_core::IDENTITY_KEY_SIZE) return std::nullopt;
  std::copy(public_key->begin(), public_key->end(), record.public_key.begin());

  std::optional<ByteView> app_data;
  // Only binary counts as app data; read_byte_string alone would also take text. Empty binary is
  // consumed and stored as no app data, so the skip below is only for elements that were not read.
  if (values::peek_kind(data, c) == values::Kind::Binary) app_data = values::read_byte_string(data, c);
  if (app_data && !app_data->empty()) {
    record.app_data = Bytes(app_data->begin(), app_data->end());
  } else if (!app_data) {
    values::skip_value(data, c);
  }

  if (*count >= 5) {
    if (auto marker = values::read_number(data, c)) record.use_marker = UseMarker::from_number(*marker);
  }
  return std::pair{quonet_core::to_array<16>(*key), std::move(record)};
}

std::expected<std::optional<Bytes>, RuntimeError> storage_file_bytes(const std::filesystem::path& file) {
  auto bytes = read_file(file, STORAGE_FILE_LIMITS);
  if (!bytes) return std::unexpected(RuntimeError::storage(bytes.error().message));
  return std::move(*bytes);
}

}  // namespace

// Drops the oldest records until `cap` remain and returns how many went. With a cap of 3 and the
// times 1, 2, 2, 2, 5 the excess is 2 and the threshold is 2: the first pass removes the 1, the
// second a single record of time 2.
std::size_t trim_known_destinations(KnownDestinationMap& records, std::size_t cap) {
  if (records.size() <= cap) return 0;
  const std::size_t excess = records.size() - cap;
  // A record without a usable time counts as the oldest.
  const auto when = [](const KnownDestinationRecord& r) {
    // Besides making such records go first, this keeps NaN out of nth_element, whose comparison
    // needs a consistent order.
    return std::isnan(r.time) ? -std::numeric_limits<double>::infinity() : r.time;
  };
  std::vector<double> times;
  times.reserve(records.size());
  for (const auto& [key, record] : records) times.push_back(when(record));
  // The excess-th oldest time: everything older goes, and of the records at
  // exactly that time as many as are still over.
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(excess - 1), times.end());
  const double threshold = times[excess - 1];
  std::size_t dropped = 0;
  for (auto it = records.begin(); it != records.end();) {
    // At most excess - 1 records are strictly older than the threshold, so this pass cannot remove
    // too many.
    if (when(it->second) < threshold) {
      it = records.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  for (auto it = records.begin(); it != records.end() && dropped < excess;) {
    if (when(it->second) == threshold) {
      it = records.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::expected<KnownDestinationMap, RuntimeError> decode_known_destinations(ByteView data,
                                                                         const KnownDestinationMap* known,
                                                                         bool* damaged) {
  // The `damaged` pointer selects the mode. Without it the input must be whole or the call fails;
  // with it the entries are checked one by one and a break ends the loop with what was gathered.
  // The flag is only ever set to true, so the caller must clear it beforehand.
  if (damaged == nullptr) {
    if (auto checked = values::check_value(data); !checked) return std::unexpected(checked.error());
  }
  std::size_t cursor = 0;
  auto count = mp::read_map_len(data, cursor);
  if (!count) {
    // When salvaging, nothing has been checked yet, so this tells broken data from a sound value
    // that is not a map.
    if (auto checked = values::check_value(data); !checked) return std::unexpected(checked.error());
    return std::unexpected(RuntimeError::serialization("known_destinations: expected map"));
  }
  KnownDestinationMap records;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Checked whole up front, or stepped over with a check: a file cut short
    // keeps every complete entry before the cut.
    const std::size_t key_at = cursor;
    const bool key_whole = values::skip_value(data, cursor);
    const std::size_t value_at = cursor;
    // With a count of 3 and a cut inside the second value, the first entry is returned and the
    // flag is set.
    if (!key_whole || !values::skip_value(data, cursor)) {
      if (damaged != nullptr) *damaged = true;
      return records;
    }
    // Entries whose key is in `known` are left out of the result before the costlier decoding. The
    // cursor already stands behind them.
    if (known != nullptr) {
      std::size_t at = key_at;
      auto key = values::read_byte_string(data, at);
      if (key && key->size() == 16 && known->contains(quonet_core::to_array<16>(*key))) continue;
    }
    if (auto entry = known_destination_entry(data, key_at, value_at)) {
      // When a key occurs twice in the file, the later entry wins.
      records.insert_or_assign(entry->first, std::move(entry->second));
    }
  }
  return records;
}

std::expected<std::vector<quonet_core::Hash32>, RuntimeError> decode_packet_hashlist(ByteView data) {
  if (auto checked = values::check_value(data); !checked) return std::unexpected(checked.error());
  std::size_t cursor = 0;
  auto count = mp::read_array_len(data, cursor);
  if (!count) return std::unexpected(RuntimeError::serialization("packet_hashlist: expected array"));
  std::vector<quonet_core::Hash32> hashes;
  // The check above proved that this many elements are present, each at least one byte long, so
  // the count cannot exceed the input size.
  hashes.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The start is kept and the cursor moved on first, so an element of the wrong type or length
    // is ignored and the next is still found.
    std::size_t element = cursor;
    values::skip_value(data, cursor);
    auto bytes = values::read_byte_string(data, element);
    if (bytes && bytes->size() == 32) hashes.push_back(quonet_core::to_array<32>(*bytes));
  }
  // unique removes only neighbouring duplicates, so the sort must come first. The result is in
  // ascending order and the file's order is lost.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

namespace {

// The element order and the count of 5 must match what known_destination_entry reads by position.
void encode_known_destination(Bytes& out, const quonet_core::Hash16& key, const KnownDestinationRecord& record) {
  mp::write_bin(out, key);
  mp::write_array_header(out, 5);
  mp::write_float64(out, record.time);
  mp::write_bin(out, record.packet_hash);
  mp::write_bin(out, record.public_key);
  if (record.app_data) {
    mp::write_bin(out, *record.app_data);
  } else {
    mp::write_nil(out);
  }
  // The numbers are chosen to survive UseMarker::from_number: 0 gives the default marker, -1 gives
  // Marked, and a positive value comes back unchanged.
  switch (record.use_marker.state) {
    case UseMarker::State::Empty: mp::write_int(out, 0); break;
    case UseMarker::State::Marked: mp::write_int(out, -1); break;
    case UseMarker::State::Positive: mp::write_float64(out, record.use_marker.value); break;
  }
}

std::size_t encoded_size_estimate(const KnownDestinationMap& records) {
  std::size_t estimate = 0;
  for (const auto& [key, record] : records) {
    // The 100 stands for the fixed parts: with a one-byte marker these are 18 for the key, 1 for
    // the array header, 9 for the time, 2 for the hash header, 66 for the public key and 1 for the
    // marker, 97 in all. The sum only sizes a reservation, so a low guess costs just a
    // reallocation.
    estimate += 100 + record.packet_hash.size() + (record.app_data ? record.app_data->size() + 5 : 0);
  }
  return estimate;
}

}  // namespace

Bytes encode_known_destinations(const KnownDestinationMap& records, const KnownDestinationMap* more) {
  static const KnownDestinationMap none;
  const KnownDestinationMap& other = more != nullptr ? *more : none;
  std::size_t count = records.size();
  // The map header precedes the entries and must state their exact number, so keys present in both
  // maps are counted once.
  for (const auto& [key, record] : other) count += records.contains(key) ? 0 : 1;

  Bytes out;
  out.reserve(5 + encoded_size_estimate(records) + encoded_size_estimate(other));
  mp::write_map_header(out, static_cast<std::uint32_t>(count));
  const quonet_core::transport::storage_detail::KeyLess less;
  auto a = records.begin();
  auto b = other.begin();
  while (a != records.end() || b != other.end()) {
    // Merges two maps that must both iterate in KeyLess order. On equal keys the entry from
    // `records` is written and the other passed over: keys 1, 3 merged with 2, 3 give 1, 2, 3,
    // with 3 taken from `records`.
    if (b == other.end() || (a != records.end() && !less(b->first, a->first))) {
      if (b != other.end() && b->first == a->first) ++b;
      encode_known_destination(out, a->first, a->second);
      ++a;
    } else {
      encode_known_destination(out, b->first, b->second);
      ++b;
    }
  }
  return out;
}

Bytes encode_packet_hashlist(std::span<const quonet_core::Hash32> hashes) {
  Bytes out;
  // Each hash takes 34 bytes, a two-byte header and 32 of content, and an array header takes at
  // most 5.
  out.reserve(5 + hashes.size() * 34);
  mp::write_array_header(out, static_cast<std::uint32_t>(hashes.size()));
  for (const auto& hash : hashes) mp::write_bin(out, hash);
  return out;
}

std::expected<KnownDestinationMap, RuntimeError> read_known_destinations(const std::filesystem::path& file,
                                                                       const KnownDestinationMap* known,
                                                                       bool* damaged) {
  auto bytes = storage_file_bytes(file);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file is an empty map, not an error, and leaves `damaged` untouched.
  if (!*bytes) return KnownDestinationMap{};
  return decode_known_destinations(**bytes, known, damaged);
}

std::expected<std::vector<quonet_core::Hash32>, RuntimeError> read_packet_hashlist(const std::filesystem::path& file) {
  auto bytes = storage_file_bytes(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::vector<quonet_core::Hash32>{};
  return decode_packet_hashlist(**bytes);
}

}  // namespace quonet_std::storage
