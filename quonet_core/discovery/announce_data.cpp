/*
 * Writes and reads the application data that advertises one interface of a node. On the way out
 * the map is packed, a proof-of-work stamp is computed over its hash and appended, and the whole
 * is sealed behind a flag byte. On the way in the steps run backwards: open, split off the stamp,
 * check the work, and only then parse the map. The stamp covers the packed map bytes alone,
 * neither the flag nor the ciphertext, so both sides must hash exactly the same bytes. Nothing is
 * kept between calls.
 */
#include "quonet_core/discovery/announce_data.h"

#include <algorithm>
#include <array>

#include "quonet_core/hash.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/text.h"

namespace quonet_core::discovery {

namespace {

// The announced type must equal one of these exactly, or the whole announce is refused. Adding a
// type here is not enough to keep its records: records.cpp has its own, shorter list.
constexpr std::array<std::string_view, 7> discovery_readable_types = {
    "I2PInterface",       "KISSInterface",      "VNodeInterface",    "QuillInterface",
    "TCPServerInterface", "TCPClientInterface", "BackboneInterface",
};

// Blank, tab to carriage return, and the separators 0x1C to 0x1F, which std::isspace in the C
// locale does not count.
bool discovery_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// ASCII only and independent of the locale; bytes of a multi-byte character are refused whether
// char is signed or not.
bool discovery_is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result is a view into the argument, so the text passed in must outlive it. Text of nothing
// but white space gives an empty view.
std::string_view discovery_trim(std::string_view text) {
  while (!text.empty() && discovery_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && discovery_is_space(text.back())) text.remove_suffix(1);
  return text;
}

// One left-to-right pass replacing each run of `run` blanks by one blank, as
// a plain substring replacement does (what it wrote is not looked at again).
std::string discovery_collapse_blanks(std::string_view text, std::size_t run) {
  const std::string pattern(run, ' ');
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Near the end substr returns fewer than `run` characters, which cannot equal the pattern, so
    // the last few are copied one by one. With run 5, nine blanks become 1 + 4 = 5.
    if (text.substr(at, run) == pattern) {
      out += ' ';
      at += run;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Absent text is written as nil rather than left out: the caller has already written the key and
// counted the entry.
void discovery_write_optional_text(Bytes& out, const std::optional<std::string>& text) {
  if (text) {
    msgpack::write_str(out, clean_discovery_text(*text));
  } else {
    msgpack::write_nil(out);
  }
}

void discovery_write_optional_float(Bytes& out, std::optional<double> value) {
  if (value) {
    msgpack::write_float64(out, *value);
  } else {
    msgpack::write_nil(out);
  }
}

// Nil stays none, while a text of white space only becomes an empty string, so the two remain
// distinct.
std::optional<std::string> discovery_owned_text(std::optional<std::string_view> text) {
  // Received texts end up in configuration sections: a line break inside
  // one would let the sender add lines of its own.
  if (!text) return std::nullopt;
  return clean_discovery_text(*text);
}

// Which required keys were met. The values cannot tell: a nil name or coordinate leaves an empty
// optional, just like a missing key, yet nil is allowed and a missing key is not.
struct DiscoveryMapPresence {
  bool type = false, transport = false, transport_id = false, name = false;
  bool latitude = false, longitude = false, height = false;
};

// Reads the map entries into `out`; false on any malformed value or missing
// required key. The name is left as received (or empty for nil).
bool discovery_read_map(ByteView map, DiscoveryAnnounceData& out, std::optional<std::string>& raw_name) {
  std::size_t cursor = 0;
  const auto count = msgpack::read_map_len(map, cursor);
  if (!count || *count == 0) return false;
  DiscoveryMapPresence seen;
  // Entries may come in any order, and a repeated key overwrites the earlier value.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto key = msgpack::read_uint(map, cursor);
    if (!key) return false;
    switch (*key) {
      case DISCOVERY_KEY_TYPE: {
        const auto v = detail::read_discovery_text(map, cursor);
        if (!v) return false;
        out.type.assign(*v);
        seen.type = true;
        break;
      }
      case DISCOVERY_KEY_TRANSPORT: {
        const auto v = msgpack::read_bool(map, cursor);
        if (!v) return false;
        out.transport = *v;
        seen.transport = true;
        break;
      }
      case DISCOVERY_KEY_TRANSPORT_ID: {
        const auto v = msgpack::read_bin(map, cursor);
        // The length is checked before copying because the target is a fixed 16-byte array.
        if (!v || v->size() != out.transport_id.size()) return false;
        std::copy(v->begin(), v->end(), out.transport_id.begin());
        seen.transport_id = true;
        break;
      }
      case DISCOVERY_KEY_NAME:
      case DISCOVERY_KEY_REACHABLE_ON:
      case DISCOVERY_KEY_IFAC_NETNAME:
      case DISCOVERY_KEY_IFAC_NETKEY: {
        // Two levels of optional: `v` empty means malformed input and ends the read, `*v` empty
        // means nil, which is accepted for all four keys.
        const auto v = read_optional_str(map, cursor);
        if (!v) return false;
        if (*key == DISCOVERY_KEY_NAME) {
          // Kept uncleaned, since the fallback for an unusable name needs the type, which may come
          // later in the map.
          raw_name = *v ? std::optional<std::string>(std::string(**v)) : std::nullopt;
          seen.name = true;
        } else if (*key == DISCOVERY_KEY_REACHABLE_ON) {
          out.reachable_on = discovery_owned_text(*v);
        } else if (*key == DISCOVERY_KEY_IFAC_NETNAME) {
          out.ifac_netname = discovery_owned_text(*v);
        } else {
          out.ifac_netkey = discovery_owned_text(*v);
        }
        break;
      }
      case DISCOVERY_KEY_LATITUDE:
      case DISCOVERY_KEY_LONGITUDE:
      case DISCOVERY_KEY_HEIGHT: {
        const auto v = read_optional_float(map, cursor);
        if (!v) return false;
        if (*key == DISCOVERY_KEY_LATITUDE) {
          out.latitude = *v;
          seen.latitude = true;
        } else if (*key == DISCOVERY_KEY_LONGITUDE) {
          out.longitude = *v;
          seen.longitude = true;
        } else {
          out.height = *v;
          seen.height = true;
        }
        break;
      }
      case DISCOVERY_KEY_PORT:
      case DISCOVERY_KEY_FREQUENCY:
      case DISCOVERY_KEY_BANDWIDTH:
      case DISCOVERY_KEY_SPREADING_FACTOR:
      case DISCOVERY_KEY_CODING_RATE: {
        // Nil is not accepted for these numbers; the writer leaves the key out when it has no
        // value.
        const auto v = msgpack::read_uint(map, cursor);
        if (!v) return false;
        if (*key == DISCOVERY_KEY_PORT) out.port = *v;
        if (*key == DISCOVERY_KEY_FREQUENCY) out.frequency = *v;
        if (*key == DISCOVERY_KEY_BANDWIDTH) out.bandwidth = *v;
        if (*key == DISCOVERY_KEY_SPREADING_FACTOR) out.spreading_factor = *v;
        if (*key == DISCOVERY_KEY_CODING_RATE) out.coding_rate = *v;
        break;
      }
      default:
        // Unknown keys are stepped over, so a sender may add entries without being refused. The
        // budget bounds how deeply nested a skipped value may be.
        if (!msgpack::msgpack_skip_value(map, cursor, msgpack::NESTING_BUDGET)) return false;
        break;
    }
  }
  // Checked after the loop because the type entry need not come first.
  if (!seen.type || std::find(discovery_readable_types.begin(), discovery_readable_types.end(), out.type) ==
                        discovery_readable_types.end()) {
    return false;
  }
  // The port, radio values and address are not required here, even for types that need them;
  // discovered_build_config checks them when it writes a configuration section.
  return seen.transport && seen.transport_id && seen.name && seen.latitude && seen.longitude && seen.height;
}

}  // namespace

namespace detail {

bool discovery_text_is_utf8(std::string_view text) { return valid_utf8(text); }

std::optional<std::string_view> read_discovery_text(ByteView input, std::size_t& cursor) {
  // Reads with a copy of the cursor, so that a text refused for bad UTF-8 leaves the caller's
  // position where it was.
  std::size_t at = cursor;
  const auto text = msgpack::read_str(input, at);
  if (!text || !discovery_text_is_utf8(*text)) return std::nullopt;
  cursor = at;
  return text;
}

}  // namespace detail

std::optional<std::optional<std::string_view>> read_optional_str(ByteView input, std::size_t& cursor) {
  // Nil is tried first; the text read after it relies on read_nil leaving the cursor alone when
  // the value is something else.
  if (msgpack::read_nil(input, cursor)) return std::optional<std::string_view>{};
  const auto text = detail::read_discovery_text(input, cursor);
  if (!text) return std::nullopt;
  return std::optional<std::string_view>(*text);
}

std::optional<std::optional<double>> read_optional_float(ByteView input, std::size_t& cursor) {
  if (msgpack::read_nil(input, cursor)) return std::optional<double>{};
  const auto value = msgpack::read_float(input, cursor);
  if (!value) return std::nullopt;
  return std::optional<double>(*value);
}

// Breaks are dropped, not replaced by a blank, so "a\nb" becomes "ab".
std::string clean_discovery_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') kept += c;
  }
  return std::string(discovery_trim(kept));
}

std::optional<std::string> sanitize_discovered_name(std::string_view text) {
  // Held in a named variable because discovery_trim returns a view into it.
  const std::string ascii = ascii_only(text);
  std::string name(discovery_trim(ascii));
  // Three passes, longest run first, shorten blanks but do not always leave one: eight become 4,
  // 2, then 1, while nine become 5, 3, then 2. Names feed the discovery hash, so other run lengths
  // would change the hash of some interfaces.
  for (const std::size_t run : {5u, 3u, 2u}) name = discovery_collapse_blanks(name, run);
  // The ends are cut unevenly: a closing parenthesis may stay at the end, but an opening one goes
  // from the front. "(EU) node (2)!!" becomes "EU) node (2)".
  std::string_view view(name);
  while (!view.empty() && !discovery_is_alnum(view.front())) view.remove_prefix(1);
  while (!view.empty() && !discovery_is_alnum(view.back()) && view.back() != ')') view.remove_suffix(1);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

Hash32 compute_discovery_hash(const Hash16& transport_id, std::string_view name) {
  // The 32 hex characters are hashed, not the 16 raw bytes; hashing the raw id would give a
  // different result.
  const std::string id_hex = to_hex(transport_id);
  return full_hash({as_bytes(id_hex), as_bytes(name)});
}

std::optional<Bytes> pack_discovery_announce_data(const AdvertisedInterface& fields, const Hash16& transport_id,
                                                  bool transport) {
  // Entries go to their own buffer because the map header comes first on the wire but its count is
  // known only at the end.
  Bytes entries;
  // The seven entries written for every type: type, transport, transport id, name and three
  // coordinates. Each further key below must raise this count, or the reader misjudges where the
  // map ends.
  std::uint32_t count = 7;
  msgpack::write_uint(entries, DISCOVERY_KEY_TYPE);
  msgpack::write_str(entries, fields.type);
  msgpack::write_uint(entries, DISCOVERY_KEY_TRANSPORT);
  msgpack::write_bool(entries, transport);
  msgpack::write_uint(entries, DISCOVERY_KEY_TRANSPORT_ID);
  msgpack::write_bin(entries, transport_id);
  msgpack::write_uint(entries, DISCOVERY_KEY_NAME);
  discovery_write_optional_text(entries, fields.name);
  msgpack::write_uint(entries, DISCOVERY_KEY_LATITUDE);
  discovery_write_optional_float(entries, fields.latitude);
  msgpack::write_uint(entries, DISCOVERY_KEY_LONGITUDE);
  discovery_write_optional_float(entries, fields.longitude);
  msgpack::write_uint(entries, DISCOVERY_KEY_HEIGHT);
  discovery_write_optional_float(entries, fields.height);

  if (fields.type == "I2PInterface") {
    // Unlike the types below, this one may be packed without an address; the receiver then has no
    // configuration section to offer for it.
    if (fields.reachable_on) {
      msgpack::write_uint(entries, DISCOVERY_KEY_REACHABLE_ON);
      msgpack::write_str(entries, clean_discovery_text(*fields.reachable_on));
      ++count;
    }
  } else if (fields.type == "VNodeInterface") {
    // All four radio values are needed together, as the receiver cannot build a section from only
    // some of them.
    if (!fields.frequency || !fields.bandwidth || !fields.spreading_factor || !fields.coding_rate) {
      return std::nullopt;
    }
    msgpack::write_uint(entries, DISCOVERY_KEY_FREQUENCY);
    msgpack::write_uint(entries, *fields.frequency);
    msgpack::write_uint(entries, DISCOVERY_KEY_BANDWIDTH);
    msgpack::write_uint(entries, *fields.bandwidth);
    msgpack::write_uint(entries, DISCOVERY_KEY_SPREADING_FACTOR);
    msgpack::write_uint(entries, *fields.spreading_factor);
    msgpack::write_uint(entries, DISCOVERY_KEY_CODING_RATE);
    msgpack::write_uint(entries, *fields.coding_rate);
    count += 4;
  } else if (fields.type == "BackboneInterface" || fields.type == "TCPServerInterface") {
    if (!fields.reachable_on || !fields.port) return std::nullopt;
    msgpack::write_uint(entries, DISCOVERY_KEY_REACHABLE_ON);
    msgpack::write_str(entries, clean_discovery_text(*fields.reachable_on));
    msgpack::write_uint(entries, DISCOVERY_KEY_PORT);
    msgpack::write_uint(entries, *fields.port);
    count += 2;
  }

  // Independent of the type. Both keys are written once publishing is on, with nil for a value
  // that is not set, so the count rises by two either way.
  if (fields.publish_ifac) {
    msgpack::write_uint(entries, DISCOVERY_KEY_IFAC_NETNAME);
    discovery_write_optional_text(entries, fields.ifac_netname);
    msgpack::write_uint(entries, DISCOVERY_KEY_IFAC_NETKEY);
    discovery_write_optional_text(entries, fields.ifac_netkey);
    count += 2;
  }

  Bytes out;
  // At most 7 + 4 + 2 = 13 entries, which fit the one-byte map header (up to 15), hence the + 1.
  out.reserve(entries.size() + 1);
  msgpack::write_map_header(out, count);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// `body` must already end with its stamp; nothing here adds or checks one.
std::optional<Bytes> seal_discovery_announce_body(const Bytes& body, const Identity* network_identity,
                                                  RandomSource& random) {
  Bytes out;
  if (network_identity == nullptr) {
    out.reserve(body.size() + 1);
    out.push_back(0x00);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // A fresh key and IV are drawn for each call, so sealing the same body twice gives different
  // bytes.
  const X25519Key ephemeral = random.bytes<32>();
  const auto iv = random.bytes<16>();
  const auto sealed = encrypt_for_peer(*network_identity, ephemeral, body, iv);
  if (!sealed) return std::nullopt;
  out.reserve(sealed->size() + 1);
  // The flag stays outside the ciphertext, since the reader needs it to decide whether to decrypt.
  out.push_back(DISCOVERY_FLAG_ENCRYPTED);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<Bytes> build_discovery_announce_data(const AdvertisedInterface& fields, const Hash16& transport_id,
                                                   bool transport, const Identity* network_identity,
                                                   RandomSource& random) {
  auto map = pack_discovery_announce_data(fields, transport_id, transport);
  if (!map) return std::nullopt;
  // Taken before the stamp is appended and before the map is moved from; the receiver hashes the
  // map without the stamp too.
  const Hash32 material = full_hash(*map);
  const auto stamp = stamp_generate(material, DISCOVERY_STAMP_COST, DISCOVERY_STAMP_ROUNDS, random);
  // A stamp that could not be made also gives none, besides the failures of packing and
  // encryption.
  if (!stamp) return std::nullopt;
  Bytes body = std::move(*map);
  body.insert(body.end(), stamp->stamp.begin(), stamp->stamp.end());
  return seal_discovery_announce_body(body, network_identity, random);
}

std::optional<DiscoveryAnnounceData> unpack_discovery_announce_data(ByteView app_data, const Hash16& identity_hash,
                                                                    std::uint32_t required_cost,
                                                                    const Identity* network_identity) {
  // Ensures that the flag byte exists and that a plain body holds a stamp and at least one map
  // byte, as the splitting below requires.
  if (app_data.size() < DISCOVERY_MIN_APP_DATA_SIZE) return std::nullopt;
  ByteView body = app_data.subspan(1);
  // Declared outside the branch because `body` views it until the function returns.
  Bytes decrypted;
  if ((app_data[0] & DISCOVERY_FLAG_ENCRYPTED) != 0) {
    if (network_identity == nullptr) return std::nullopt;
    auto plain = identity_decrypt(*network_identity, body);
    // The size is checked again on the plaintext, since the first check only measured ciphertext
    // with its overhead.
    if (!plain || plain->size() < 1 + STAMP_SIZE) return std::nullopt;
    decrypted = std::move(*plain);
    body = decrypted;
  }

  // The stamp has a fixed size at the end, so the map is whatever precedes it and needs no length
  // field.
  const ByteView map = body.first(body.size() - STAMP_SIZE);
  const ByteView stamp = body.last(STAMP_SIZE);
  const Hash32 material = full_hash(map);
  const Bytes workblock = stamp_workblock(material, DISCOVERY_STAMP_ROUNDS);
  // The work is checked before the map is parsed, so data without enough work costs no parsing. A
  // change to any map byte changes the material and calls for a new stamp.
  if (!stamp_valid(stamp, required_cost, workblock)) return std::nullopt;
  const std::uint32_t value = stamp_value(workblock, stamp);
  if (value < required_cost) return std::nullopt;

  DiscoveryAnnounceData out;
  std::optional<std::string> raw_name;
  if (!discovery_read_map(map, out, raw_name)) return std::nullopt;
  // The name heads a configuration section too; line breaks go first, as for
  // the other received texts.
  std::optional<std::string> name = raw_name ? sanitize_discovered_name(clean_discovery_text(*raw_name)) : std::nullopt;
  // The type has passed the list check by now, so the fallback is one of a few fixed texts, such
  // as "Discovered I2PInterface".
  out.name = name ? std::move(*name) : "Discovered " + out.type;
  // Comes from the caller, not from the map, so the map cannot claim another identity.
  out.identity_hash = identity_hash;
  std::copy(stamp.begin(), stamp.end(), out.stamp.begin());
  out.stamp_value = value;
  // Must follow the choice of name: it hashes the cleaned or fallback name, so announces whose raw
  // names clean to the same text share a hash.
  out.discovery_hash = compute_discovery_hash(out.transport_id, out.name);
  return out;
}

std::optional<DiscoveryAnnounceData> unpack_discovery_announce(ByteView app_data, const Hash16& identity_hash,
                                                               std::uint32_t required_cost) {
  // Without a network identity, encrypted data gives none and only plain announces are read.
  return unpack_discovery_announce_data(app_data, identity_hash, required_cost, nullptr);
}

}  // namespace quonet_core::discovery
