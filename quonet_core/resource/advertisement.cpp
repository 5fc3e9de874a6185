/*
 * Packs a resource advertisement into a MessagePack map of eleven one-letter keys and reads one
 * back. The writer uses one fixed order; the reader takes the keys in whatever order they come,
 * steps over unknown ones and gives up at the first malformed entry. One cursor is passed through
 * the reads, each taking up where the last one ended. A bit per key records what was seen, and a
 * result is returned only when every key has appeared.
 */
#include "quonet_core/resource/advertisement.h"

#include <string_view>

#include "quonet_core/msgpack.h"

namespace quonet_core::resource {

namespace advertisement_detail {

constexpr std::uint8_t FIXMAP_MARKER = 0x80;
constexpr std::uint8_t FIXMAP_MASK = 0xF0;
constexpr std::uint8_t FIXMAP_COUNT_MASK = 0x0F;
constexpr std::uint8_t ENTRY_COUNT = 11;
constexpr std::uint8_t NIL = 0xC0;
constexpr std::uint8_t FIXSTR_1 = 0xA1;
constexpr std::uint8_t BIN8 = 0xC4;
constexpr std::size_t RANDOM_HASH_SIZE = 4;
// The map with its eleven keys, every number at its widest, nil or an empty
// request id and the byte-string headers at their widest: the content of
// the request id and the hashmap comes on top.
constexpr std::size_t PACKED_FIXED_MAX = 1 + 11 * 2 + 9 + 9 + 5 + 34 + 6 + 34 + 5 + 5 + 5 + 1 + 5;

// One bit per key, in the order of the wire form (see key_bit); all must be
// seen.
constexpr std::uint16_t ALL_KEYS = (1 << 11) - 1;

// The marker means a string of one byte, so a key takes two bytes in all, which the 11 * 2 in
// PACKED_FIXED_MAX counts.
void write_key(Bytes& out, char letter) {
  out.push_back(FIXSTR_1);
  out.push_back(static_cast<std::uint8_t>(letter));
}

// The length goes into a single byte, so the input must not exceed 255 bytes; the callers pass
// hashes of 32 and 4 bytes, packed as 34 and 6.
void write_fixed_bin(Bytes& out, ByteView bytes) {
  out.push_back(BIN8);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The bit values must match those in flags_from. Encrypted and split give 1 + 4 = 5; all six give
// 63, small enough for the one byte PACKED_FIXED_MAX allows for the flags.
std::uint64_t flags_value(const ResourceFlags& f) {
  return (f.encrypted ? 1u : 0u) | (f.compressed ? 2u : 0u) | (f.split ? 4u : 0u) | (f.is_request ? 8u : 0u) |
         (f.is_response ? 16u : 0u) | (f.has_metadata ? 32u : 0u);
}

// Bits above 32 are ignored, so a value with extra flags is still accepted, but they are lost if
// the advertisement is packed again.
ResourceFlags flags_from(std::uint64_t v) {
  ResourceFlags f;
  f.encrypted = (v & 1) != 0;
  f.compressed = (v & 2) != 0;
  f.split = (v & 4) != 0;
  f.is_request = (v & 8) != 0;
  f.is_response = (v & 16) != 0;
  f.has_metadata = (v & 32) != 0;
  return f;
}

std::optional<std::uint32_t> read_u32(ByteView in, std::size_t& cursor) {
  auto v = msgpack::read_uint(in, cursor);
  // A number too wide for the field is refused, not cut down: 4294967296 would otherwise turn into
  // 0.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_fixed_bin(ByteView in, std::size_t& cursor) {
  auto v = msgpack::read_bin(in, cursor);
  // The length must match exactly; a shorter or longer byte string makes the whole advertisement
  // fail.
  if (!v || v->size() != N) return std::nullopt;
  return to_array<N>(*v);
}

// Reads the value of one known key into `adv`; false when its encoding or
// size is not the one the key takes.
bool read_entry(char letter, ByteView in, std::size_t& cursor, ResourceAdvertisement& adv) {
  switch (letter) {
    case 't': {
      auto v = msgpack::read_uint(in, cursor);
      if (!v) return false;
      adv.transfer_size = *v;
      return true;
    }
    case 'd': {
      auto v = msgpack::read_uint(in, cursor);
      if (!v) return false;
      adv.data_size = *v;
      return true;
    }
    case 'n': {
      auto v = read_u32(in, cursor);
      if (!v) return false;
      adv.part_count = *v;
      return true;
    }
    case 'h': {
      auto v = read_fixed_bin<32>(in, cursor);
      if (!v) return false;
      adv.resource_hash = *v;
      return true;
    }
    case 'r': {
      auto v = read_fixed_bin<RANDOM_HASH_SIZE>(in, cursor);
      if (!v) return false;
      adv.random_hash = *v;
      return true;
    }
    case 'o': {
      auto v = read_fixed_bin<32>(in, cursor);
      if (!v) return false;
      adv.origin_hash = *v;
      return true;
    }
    case 'i': {
      auto v = read_u32(in, cursor);
      if (!v) return false;
      adv.segment_index = *v;
      return true;
    }
    case 'l': {
      auto v = read_u32(in, cursor);
      if (!v) return false;
      adv.total_segments = *v;
      return true;
    }
    case 'q': {
      // Nil is tried first, and the byte-string read then relies on the cursor still being at the
      // value. An empty byte string gives a present but empty request id, which is distinct from
      // nil.
      if (msgpack::read_nil(in, cursor)) {
        adv.request_id.reset();
        return true;
      }
      auto v = msgpack::read_bin(in, cursor);
      if (!v) return false;
      adv.request_id.emplace(v->begin(), v->end());
      return true;
    }
    case 'f': {
      auto v = msgpack::read_uint(in, cursor);
      if (!v) return false;
      adv.flags = flags_from(*v);
      return true;
    }
    case 'm': {
      auto v = msgpack::read_bin(in, cursor);
      if (!v) return false;
      adv.hashmap.assign(v->begin(), v->end());
      return true;
    }
    default: return false;
  }
}

// The position in the letter string is the bit number: 't' gives 1, 'h' gives 8, 'm' gives 1024. 0
// means an unknown key, so no known key may map to it.
std::uint16_t key_bit(char letter) {
  constexpr std::string_view letters = "tdnhroilqfm";
  const auto at = letters.find(letter);
  return at == std::string_view::npos ? 0 : static_cast<std::uint16_t>(1u << at);
}

}  // namespace advertisement_detail

namespace ad = advertisement_detail;

Bytes pack_resource_advertisement(const ResourceAdvertisement& adv) {
  Bytes out;
  // The fixed part comes to 141 bytes, so with the two variable lengths added the buffer need not
  // grow while writing.
  out.reserve(ad::PACKED_FIXED_MAX + adv.hashmap.size() + (adv.request_id ? adv.request_id->size() : 0));
  // 0x80 | 11 gives 0x8B. The count must equal the number of keys written below, or a reader would
  // stop early or run past the end.
  out.push_back(ad::FIXMAP_MARKER | ad::ENTRY_COUNT);
  ad::write_key(out, 't');
  msgpack::write_uint(out, adv.transfer_size);
  ad::write_key(out, 'd');
  msgpack::write_uint(out, adv.data_size);
  ad::write_key(out, 'n');
  msgpack::write_uint(out, adv.part_count);
  ad::write_key(out, 'h');
  ad::write_fixed_bin(out, adv.resource_hash);
  ad::write_key(out, 'r');
  ad::write_fixed_bin(out, adv.random_hash);
  ad::write_key(out, 'o');
  ad::write_fixed_bin(out, adv.origin_hash);
  ad::write_key(out, 'i');
  msgpack::write_uint(out, adv.segment_index);
  ad::write_key(out, 'l');
  msgpack::write_uint(out, adv.total_segments);
  ad::write_key(out, 'q');
  if (adv.request_id) {
    msgpack::write_bin(out, *adv.request_id);
  } else {
    out.push_back(ad::NIL);
  }
  ad::write_key(out, 'f');
  msgpack::write_uint(out, ad::flags_value(adv.flags));
  ad::write_key(out, 'm');
  msgpack::write_bin(out, adv.hashmap);
  return out;
}

std::optional<ResourceAdvertisement> unpack_resource_advertisement(ByteView bytes) {
  if (bytes.empty() || (bytes[0] & ad::FIXMAP_MASK) != ad::FIXMAP_MARKER) return std::nullopt;
  // The count has four bits, so at most 15 entries: the eleven required keys leave room for four
  // others.
  const std::size_t entries = bytes[0] & ad::FIXMAP_COUNT_MASK;
  if (entries == 0) return std::nullopt;

  ResourceAdvertisement adv;
  std::uint16_t seen = 0;
  std::size_t cursor = 1;
  for (std::size_t i = 0; i < entries; ++i) {
    auto key = msgpack::read_str(bytes, cursor);
    if (!key) return std::nullopt;
    // The size test comes first, so an empty key is never indexed, and a longer key such as "tx"
    // counts as unknown instead of being taken for 't'.
    const std::uint16_t bit = key->size() == 1 ? ad::key_bit((*key)[0]) : 0;
    if (bit == 0) {
      // The value of an unknown key must still be passed over, or its bytes would be read as the
      // next key.
      if (!msgpack::msgpack_skip_value(bytes, cursor, msgpack::NESTING_BUDGET)) return std::nullopt;
      continue;
    }
    if (!ad::read_entry((*key)[0], bytes, cursor, adv)) return std::nullopt;
    seen |= bit;
  }
  // A repeated key overwrites the earlier value and sets the same bit again, so eleven entries
  // with one key twice still fail here for the missing one.
  if (seen != ad::ALL_KEYS) return std::nullopt;
  return adv;
}

}  // namespace quonet_core::resource
