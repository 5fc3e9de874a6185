/*
 * Turns checked announces into records, stores records as maps with text keys, reads them back and
 * decides when one has expired. A record starts in discovered_config_entry, which copies the
 * announce and then derives a configuration section from the copy; packing and unpacking carry
 * that section along as plain text. Times are seconds held as doubles, and the caller supplies
 * them together with the hop and heard counts, as no clock or state is kept here. Sections are
 * joined without escaping, so they rely on unpack_discovery_announce_data having removed line
 * breaks from the texts.
 */
#include "quonet_core/discovery/records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "quonet_core/msgpack.h"

namespace quonet_core::discovery {

namespace {

// Records of another type expire at once, whatever their times. TCPClientInterface can be read
// from an announce but is not kept.
constexpr std::array<std::string_view, 6> discovered_kept_types = {
    "I2PInterface", "KISSInterface", "VNodeInterface", "QuillInterface", "BackboneInterface", "TCPServerInterface",
};

// None when the type has no section of its own (KISSInterface, for example) or when a value its
// section needs is absent. Expects transport_id to be filled in as hex already.
std::optional<std::string> discovered_build_config(const DiscoveredInterface& r) {
  // The optional lines start with a line break instead of ending with one, so an absent line
  // leaves no gap and the section ends without a break.
  const std::string identity_line = "\n  transport_identity = " + r.transport_id;
  const std::string netname_line = r.ifac_netname ? "\n  network_name = " + *r.ifac_netname : std::string();
  const std::string passphrase_line = r.ifac_netkey ? "\n  passphrase = " + *r.ifac_netkey : std::string();
  if (r.type == "I2PInterface") {
    if (!r.reachable_on) return std::nullopt;
    return "[[" + r.name + "]]\n  type = I2PInterface\n  enabled = yes\n  peers = " + *r.reachable_on + identity_line +
           netname_line + passphrase_line;
  }
  if (r.type == "VNodeInterface") {
    // The port and transmit power lines are written without a value, and this section carries no
    // transport_identity line.
    if (!r.frequency || !r.bandwidth || !r.sf || !r.cr) return std::nullopt;
    return "[[" + r.name +
           "]]\n  type = VNodeInterface\n  enabled = yes\n  port = \n  frequency = " + std::to_string(*r.frequency) +
           "\n  bandwidth = " + std::to_string(*r.bandwidth) + "\n  spreadingfactor = " + std::to_string(*r.sf) +
           "\n  codingrate = " + std::to_string(*r.cr) + "\n  txpower = " + netname_line + passphrase_line;
  }
  // Both types yield a BackboneInterface section, with the announced address as the remote end to
  // connect to.
  if (r.type == "BackboneInterface" || r.type == "TCPServerInterface") {
    if (!r.reachable_on || !r.port) return std::nullopt;
    return "[[" + r.name + "]]\n  type = BackboneInterface\n  enabled = yes\n  remote = " + *r.reachable_on +
           "\n  target_port = " + std::to_string(*r.port) + identity_line + netname_line + passphrase_line;
  }
  return std::nullopt;
}

void discovered_write_optional_float(Bytes& out, std::optional<double> value) {
  if (value) {
    msgpack::write_float64(out, *value);
  } else {
    msgpack::write_nil(out);
  }
}

// Writes a bin8 header (0xC4) with the fixed length 0x20 = 32, so the caller must pass exactly 32
// bytes; any other size would shift everything after it.
void discovered_write_hash32(Bytes& out, ByteView bytes) {
  out.push_back(0xC4);
  out.push_back(0x20);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Moves the cursor and fills `out` only when the value is binary of exactly 32 bytes.
bool discovered_read_hash32(ByteView input, std::size_t& cursor, std::array<std::uint8_t, 32>& out) {
  std::size_t at = cursor;
  const auto bytes = msgpack::read_bin(input, at);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  cursor = at;
  return true;
}

bool discovered_read_text(ByteView input, std::size_t& cursor, std::string& out) {
  const auto text = detail::read_discovery_text(input, cursor);
  if (!text) return false;
  out.assign(*text);
  return true;
}

// Nil is a failure here, because the packer leaves out the key of an absent text instead of
// writing nil.
bool discovered_read_optional_text(ByteView input, std::size_t& cursor, std::optional<std::string>& out) {
  std::string text;
  if (!discovered_read_text(input, cursor, text)) return false;
  out = std::move(text);
  return true;
}

bool discovered_read_time(ByteView input, std::size_t& cursor, double& out) {
  const auto value = msgpack::read_float(input, cursor);
  if (!value) return false;
  out = *value;
  return true;
}

// Accepts nil, unlike the other readers here, since the packer always writes the three coordinates
// and uses nil for an unknown one.
bool discovered_read_coordinate(ByteView input, std::size_t& cursor, std::optional<double>& out) {
  const auto value = read_optional_float(input, cursor);
  if (!value) return false;
  out = *value;
  return true;
}

// Stores into an optional so that the caller can tell a missing counter from zero. Nil is refused.
bool discovered_read_counter(ByteView input, std::size_t& cursor, std::optional<std::uint64_t>& out) {
  const auto value = msgpack::read_uint(input, cursor);
  if (!value) return false;
  out = *value;
  return true;
}

}  // namespace

std::string hex_encode(ByteView bytes) { return to_hex(bytes); }

// The times and the count are parameters because they depend on earlier sightings, which one
// announce cannot know.
DiscoveredInterface discovered_config_entry(const DiscoveryAnnounceData& announce, std::uint32_t hops,
                                            std::uint64_t heard_count, double received, double discovered,
                                            double last_heard) {
  DiscoveredInterface r;
  r.type = announce.type;
  r.transport = announce.transport;
  r.name = announce.name;
  r.received = received;
  r.stamp = announce.stamp;
  r.value = announce.stamp_value;
  r.transport_id = hex_encode(announce.transport_id);
  r.network_id = hex_encode(announce.identity_hash);
  r.hops = hops;
  r.latitude = announce.latitude;
  r.longitude = announce.longitude;
  r.height = announce.height;
  r.ifac_netname = announce.ifac_netname;
  r.ifac_netkey = announce.ifac_netkey;
  r.reachable_on = announce.reachable_on;
  r.port = announce.port;
  r.frequency = announce.frequency;
  r.bandwidth = announce.bandwidth;
  r.sf = announce.spreading_factor;
  r.cr = announce.coding_rate;
  r.discovery_hash = announce.discovery_hash;
  r.discovered = discovered;
  r.last_heard = last_heard;
  r.heard_count = heard_count;
  // Must stay last: it reads the fields set above, including the transport id in hex.
  r.config_entry = discovered_build_config(r);
  return r;
}

Bytes pack_discovered_interface(const DiscoveredInterface& r) {
  // The sixteen keys written for every record. Each present optional adds one, up to 16 + 9 = 25;
  // a record with just an address, a port and a section has 19. The count must match the keys
  // written below, or the record cannot be read back.
  std::uint16_t count = 16;
  for (const bool present : {r.ifac_netname.has_value(), r.ifac_netkey.has_value(), r.reachable_on.has_value(),
                             r.port.has_value(), r.frequency.has_value(), r.bandwidth.has_value(), r.sf.has_value(),
                             r.cr.has_value(), r.config_entry.has_value()}) {
    if (present) ++count;
  }
  Bytes out;
  // The 16-bit header is used whatever the count, since 25 would not fit the short form, which
  // ends at 15.
  msgpack::write_map16_header(out, count);
  const auto key = [&out](std::string_view k) { msgpack::write_str(out, k); };
  // An absent value drops the key as well, in step with the count above. A new optional field
  // needs both a call here and an entry in that list.
  const auto optional_text = [&](std::string_view k, const std::optional<std::string>& v) {
    if (!v) return;
    key(k);
    msgpack::write_str(out, *v);
  };
  const auto optional_uint = [&](std::string_view k, std::optional<std::uint64_t> v) {
    if (!v) return;
    key(k);
    msgpack::write_uint(out, *v);
  };
  key("type");
  msgpack::write_str(out, r.type);
  key("transport");
  msgpack::write_bool(out, r.transport);
  key("name");
  msgpack::write_str(out, r.name);
  key("received");
  msgpack::write_float64(out, r.received);
  key("stamp");
  discovered_write_hash32(out, r.stamp);
  key("value");
  msgpack::write_uint(out, r.value);
  key("transport_id");
  msgpack::write_str(out, r.transport_id);
  key("network_id");
  msgpack::write_str(out, r.network_id);
  key("hops");
  msgpack::write_uint(out, r.hops);
  key("latitude");
  // Coordinates are part of the sixteen: their keys are written even when the value is nil.
  discovered_write_optional_float(out, r.latitude);
  key("longitude");
  discovered_write_optional_float(out, r.longitude);
  key("height");
  discovered_write_optional_float(out, r.height);
  optional_text("ifac_netname", r.ifac_netname);
  optional_text("ifac_netkey", r.ifac_netkey);
  optional_text("reachable_on", r.reachable_on);
  optional_uint("port", r.port);
  optional_uint("frequency", r.frequency);
  optional_uint("bandwidth", r.bandwidth);
  optional_uint("sf", r.sf);
  optional_uint("cr", r.cr);
  // The section is stored as built, so a later change to discovered_build_config does not alter
  // records already packed.
  optional_text("config_entry", r.config_entry);
  key("discovery_hash");
  discovered_write_hash32(out, r.discovery_hash);
  key("discovered");
  msgpack::write_float64(out, r.discovered);
  key("last_heard");
  msgpack::write_float64(out, r.last_heard);
  key("heard_count");
  msgpack::write_uint(out, r.heard_count);
  return out;
}

std::optional<DiscoveredInterface> unpack_discovered_interface(ByteView bytes) {
  std::size_t cursor = 0;
  const auto count = msgpack::read_map_len(bytes, cursor);
  // An empty map is refused at once, as it could not hold the required keys.
  if (!count || *count == 0) return std::nullopt;

  DiscoveredInterface r;
  // One flag for each required key. Hops, the heard count and the two later times have none, as
  // they get defaults below.
  bool has_received = false, has_type = false, has_transport = false, has_name = false, has_stamp = false;
  bool has_value = false, has_transport_id = false, has_network_id = false, has_discovery_hash = false;
  std::optional<double> discovered, last_heard;
  // Read at full 64-bit width first and narrowed only after the loop.
  std::optional<std::uint64_t> value, hops, heard_count;

  for (std::uint32_t i = 0; i < *count; ++i) {
    // A key that is not valid UTF-8 text refuses the whole record, even if its value could have
    // been skipped.
    const auto key = detail::read_discovery_text(bytes, cursor);
    if (!key) return std::nullopt;
    bool ok = true;
    if (*key == "type") {
      // The chained assignment sets both the result of this entry and the flag. Any failure
      // returns before the flags are looked at, and a repeated key replaces the earlier value.
      ok = has_type = discovered_read_text(bytes, cursor, r.type);
    } else if (*key == "transport") {
      const auto v = msgpack::read_bool(bytes, cursor);
      ok = has_transport = v.has_value();
      if (v) r.transport = *v;
    } else if (*key == "name") {
      ok = has_name = discovered_read_text(bytes, cursor, r.name);
    } else if (*key == "received") {
      ok = has_received = discovered_read_time(bytes, cursor, r.received);
    } else if (*key == "stamp") {
      ok = has_stamp = discovered_read_hash32(bytes, cursor, r.stamp);
    } else if (*key == "value") {
      ok = has_value = discovered_read_counter(bytes, cursor, value);
    } else if (*key == "transport_id") {
      ok = has_transport_id = discovered_read_text(bytes, cursor, r.transport_id);
    } else if (*key == "network_id") {
      ok = has_network_id = discovered_read_text(bytes, cursor, r.network_id);
    } else if (*key == "hops") {
      ok = discovered_read_counter(bytes, cursor, hops);
    } else if (*key == "latitude") {
      ok = discovered_read_coordinate(bytes, cursor, r.latitude);
    } else if (*key == "longitude") {
      ok = discovered_read_coordinate(bytes, cursor, r.longitude);
    } else if (*key == "height") {
      ok = discovered_read_coordinate(bytes, cursor, r.height);
    } else if (*key == "ifac_netname") {
      ok = discovered_read_optional_text(bytes, cursor, r.ifac_netname);
    } else if (*key == "ifac_netkey") {
      ok = discovered_read_optional_text(bytes, cursor, r.ifac_netkey);
    } else if (*key == "reachable_on") {
      ok = discovered_read_optional_text(bytes, cursor, r.reachable_on);
    } else if (*key == "port") {
      ok = discovered_read_counter(bytes, cursor, r.port);
    } else if (*key == "frequency") {
      ok = discovered_read_counter(bytes, cursor, r.frequency);
    } else if (*key == "bandwidth") {
      ok = discovered_read_counter(bytes, cursor, r.bandwidth);
    } else if (*key == "sf") {
      ok = discovered_read_counter(bytes, cursor, r.sf);
    } else if (*key == "cr") {
      ok = discovered_read_counter(bytes, cursor, r.cr);
    } else if (*key == "config_entry") {
      // Taken as stored, neither rebuilt nor compared with the other fields.
      ok = discovered_read_optional_text(bytes, cursor, r.config_entry);
    } else if (*key == "discovery_hash") {
      ok = has_discovery_hash = discovered_read_hash32(bytes, cursor, r.discovery_hash);
    } else if (*key == "discovered") {
      double t = 0;
      ok = discovered_read_time(bytes, cursor, t);
      // Assigned even when the read failed, which does no harm because the check below then drops
      // the whole record.
      discovered = t;
    } else if (*key == "last_heard") {
      double t = 0;
      ok = discovered_read_time(bytes, cursor, t);
      last_heard = t;
    } else if (*key == "heard_count") {
      ok = discovered_read_counter(bytes, cursor, heard_count);
    } else {
      // Unknown keys are skipped, so records with additional fields can still be read.
      ok = msgpack::msgpack_skip_value(bytes, cursor, msgpack::NESTING_BUDGET);
    }
    if (!ok) return std::nullopt;
  }
  // Missing coordinates are tolerated here and stay empty, although the packer always writes their
  // keys.
  if (!has_received || !has_type || !has_transport || !has_name || !has_stamp || !has_value || !has_transport_id ||
      !has_network_id || !has_discovery_hash) {
    return std::nullopt;
  }
  // Counters stored wider than 32 bits keep their low 32 bits.
  r.value = static_cast<std::uint32_t>(*value);
  // A missing hop count reads as 0, and a stored 4294967301 (2^32 + 5) becomes 5.
  r.hops = static_cast<std::uint32_t>(hops.value_or(0));
  r.heard_count = heard_count.value_or(0);
  // A record without these times counts as first and last heard when it was received. This relies
  // on the required `received` having been checked above.
  r.discovered = discovered.value_or(r.received);
  r.last_heard = last_heard.value_or(r.received);
  return r;
}

// `now` must be in the same seconds as the stored times. The type is checked first, so a type that
// is not kept expires even if it was heard just now.
bool discovered_interface_expired(const DiscoveredInterface& record, double now) {
  if (std::find(discovered_kept_types.begin(), discovered_kept_types.end(), record.type) ==
      discovered_kept_types.end()) {
    return true;
  }
  // A time ahead of now by no more than the allowed skew is used as it is: its age is negative and
  // the record is kept.
  double heard = record.last_heard;
  // With now = 1000 and an infinite last_heard, a receive time of 900 gives an age of 100, and one
  // of 5000 is cut to 1000, an age of 0. A last_heard that is not a number fails this comparison
  // and reaches the return unchanged, where the record expires.
  if (heard > now + DISCOVERED_INTERFACE_CLOCK_SKEW_S) {
    // A time far ahead (up to infinity) would keep the record for ever. The
    // receive time stands in; when it is ahead too the clock has more likely
    // stepped back than both times gone wrong, and the record counts as
    // heard now. A receive time that is not finite leaves no usable time.
    heard = std::isfinite(record.received) ? std::min(record.received, now) : std::nan("");
  }
  // Written as "not within the lifetime" so that a stored time that is not a
  // number expires instead of keeping the record for ever.
  return !(now - heard <= DISCOVERED_INTERFACE_LIFETIME_S);
}

}  // namespace quonet_core::discovery
