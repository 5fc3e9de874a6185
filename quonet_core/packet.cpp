/*
 * Turns a Packet into its wire bytes and back, and derives the hash that identifies it. Packing
 * lays down flags, hops, an optional transport id, destination hash, context and payload;
 * unpacking checks the length, reads the same layout, then copies what follows the header. The
 * hash functions work on packed bytes, not on a Packet, and share one offset rule, so they leave
 * out the same leading fields. Nothing is kept between calls.
 */
#include "quonet_core/packet.h"


#include "quonet_core/hash.h"

namespace quonet_core {

std::string_view display_text(PacketError e) {
  // With no default case, a compiler can warn when an error is added without a text; the return
  // after the switch covers a value outside the enumeration.
  switch (e) {
    case PacketError::TooShort: return "packet too short";
    case PacketError::TooLong: return "packet too long";
    case PacketError::InvalidFlags: return "invalid flags byte";
    case PacketError::PayloadTooLarge: return "payload too large";
  }
  return "packet error";
}

std::string_view debug_text(PacketError e) {
  switch (e) {
    case PacketError::TooShort: return "TooShort";
    case PacketError::TooLong: return "TooLong";
    case PacketError::InvalidFlags: return "InvalidFlags";
    case PacketError::PayloadTooLarge: return "PayloadTooLarge";
  }
  return "PacketError";
}

std::string_view debug_text(PacketType t) {
  // Indexed by the enum's numeric value, so the names must stay in that order. The mask keeps the
  // index below 4 whatever was cast into the enum.
  static constexpr std::string_view names[] = {"Data", "Announce", "LinkRequest", "Proof"};
  return names[static_cast<int>(t) & 3];
}

std::string_view debug_text(HeaderType t) {
  return t == HeaderType::Header2 ? "Header2" : "Header1";
}

std::string_view debug_text(TransportType t) {
  return t == TransportType::Routed ? "Routed" : "Broadcast";
}

std::string_view debug_text(DestinationType t) {
  static constexpr std::string_view names[] = {"Single", "Group", "Plain", "Link"};
  return names[static_cast<int>(t) & 3];
}

std::string_view upper_text(DestinationType t) {
  static constexpr std::string_view names[] = {"SINGLE", "GROUP", "PLAIN", "LINK"};
  return names[static_cast<int>(t) & 3];
}

std::string debug_text(PacketContext c) {
  static constexpr std::string_view low[] = {
      "None",         "Resource",    "ResourceAdv",  "ResourceReq", "ResourceHmu",
      "ResourcePrf",  "ResourceIcl", "ResourceRcl",  "CacheRequest", "Request",
      "Response",     "PathResponse", "Command",     "CommandStatus", "Channel"};
  static constexpr std::string_view high[] = {"Keepalive", "LinkIdentify", "LinkClose",
                                              "LinkProof", "Lrrtt",        "Lrproof"};
  auto b = static_cast<std::uint8_t>(c);
  // The named contexts form two runs with a table each: 0xFC picks high[2], LinkClose, while 0x20
  // lies between them and prints as Unknown(32).
  if (b <= 0x0E) return std::string(low[b]);
  if (b >= 0xFA) return std::string(high[b - 0xFA]);
  return "Unknown(" + std::to_string(b) + ")";
}

void PacketPayload::assign(ByteView bytes) {
  size_ = bytes.size();
  if (bytes.size() <= INLINE_PAYLOAD_CAPACITY) {
    // view() returns the heap bytes whenever heap_ is not empty, so a previous long payload must
    // be cleared here or it would still be seen.
    heap_.clear();
    heap_.shrink_to_fit();
    if (!bytes.empty()) std::memcpy(inline_.data(), bytes.data(), bytes.size());
  } else {
    heap_.assign(bytes.begin(), bytes.end());
  }
}

std::uint8_t Packet::flags_byte() const {
  // Each field has bits of its own, so OR can join them: Header2, Routed, Link and Proof give 0x40
  // | 0x10 | 0x0C | 0x03 = 0x5F.
  return static_cast<std::uint8_t>((ifac_flag ? 0x80 : 0) |
                                   (static_cast<int>(header_type) << 6) |
                                   (context_flag ? 0x20 : 0) |
                                   (static_cast<int>(transport_type) << 4) |
                                   (static_cast<int>(destination_type) << 2) |
                                   static_cast<int>(packet_type));
}

std::expected<std::size_t, PacketError> pack_packet(const Packet& packet, std::span<std::uint8_t> out) {
  const std::size_t total = packet.packed_size();
  // Both checks come before the first write, so a failed call leaves the buffer untouched. A
  // larger buffer is fine; the bytes past the returned count are not written.
  if (out.size() < total) return std::unexpected(PacketError::TooShort);
  const bool header2 = packet.header_type == HeaderType::Header2;
  if (header2 && !packet.transport_id) return std::unexpected(PacketError::InvalidFlags);

  out[0] = packet.flags_byte();
  out[1] = packet.hops;
  std::size_t pos = 2;
  if (header2) {
    std::memcpy(out.data() + pos, packet.transport_id->data(), 16);
    pos += 16;
  }
  std::memcpy(out.data() + pos, packet.destination_hash.data(), 16);
  pos += 16;
  out[pos++] = static_cast<std::uint8_t>(packet.context);
  ByteView payload = packet.payload.view();
  if (!payload.empty()) std::memcpy(out.data() + pos, payload.data(), payload.size());
  return total;
}

std::expected<Bytes, PacketError> pack_packet(const Packet& packet) {
  Bytes out(packet.packed_size());
  auto written = pack_packet(packet, out);
  // The buffer has the exact size, so the error left to pass on is a Header2 packet without a
  // transport id.
  if (!written) return std::unexpected(written.error());
  return out;
}

std::expected<Packet, PacketError> unpack_packet(ByteView bytes) {
  auto p = unpack_packet_header(bytes);
  // The header check has already ensured header_size() bytes, so the subspan stays in range; a
  // frame of exactly that size gives an empty payload.
  if (p) p->payload.assign(bytes.subspan(p->header_size()));
  return p;
}

std::expected<Packet, PacketError> unpack_packet_header(ByteView bytes) {
  if (bytes.size() <= 18) return std::unexpected(PacketError::TooShort);
  const std::uint8_t flags = bytes[0];
  Packet p;
  p.ifac_flag = (flags & 0x80) != 0;
  p.header_type = static_cast<HeaderType>((flags >> 6) & 1);
  p.context_flag = (flags & 0x20) != 0;
  p.transport_type = static_cast<TransportType>((flags >> 4) & 1);
  p.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
  p.packet_type = static_cast<PacketType>(flags & 3);
  p.hops = bytes[1];
  std::size_t pos = 2;
  if (p.header_type == HeaderType::Header2) {
    // The first check covers only the 19 bytes of Header1; a Header2 frame of 19 to 34 bytes is
    // caught here, before its later fields are read.
    if (bytes.size() < HEADER2_SIZE) return std::unexpected(PacketError::TooShort);
    p.transport_id = to_array<16>(bytes.subspan(2));
    pos = 18;
  }
  p.destination_hash = to_array<16>(bytes.subspan(pos));
  pos += 16;
  p.context = static_cast<PacketContext>(bytes[pos]);
  return p;
}

Packet new_proof_packet(const Hash16& destination_hash, ByteView payload) {
  Packet p;
  p.packet_type = PacketType::Proof;
  p.destination_hash = destination_hash;
  p.payload.assign(payload);
  return p;
}

namespace {
// Offset of the hashed tail, or 0 when the input is too short to have one.
std::size_t hashable_offset(ByteView packed) {
  // 0 can stand for failure because a real offset is 2 (flags and hops) or 18 (those plus the
  // transport id).
  if (packed.size() < 2) return 0;
  if ((packed[0] & 0x40) != 0) return packed.size() < 18 ? 0 : 18;
  return 2;
}
}  // namespace

Bytes hashable_part(ByteView packed) {
  const std::size_t offset = hashable_offset(packed);
  if (offset == 0) return {};
  Bytes out;
  out.reserve(1 + packed.size() - offset);
  // The mask drops the bits that may differ between hops: 0x51 (Header2, Routed, Announce) and
  // 0x01 (Header1, Broadcast, Announce) both become 0x01.
  out.push_back(packed[0] & 0x0F);
  out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(offset), packed.end());
  return out;
}

Hash32 packet_hash(ByteView packed) {
  // Hashed in two pieces so that no copy of the frame is made.
  const std::size_t offset = hashable_offset(packed);
  // Too short an input is no error here: it gets the hash of zero bytes, so all such inputs share
  // one value.
  if (offset == 0) return full_hash(ByteView{});
  const std::uint8_t masked = packed[0] & 0x0F;
  return full_hash({ByteView(&masked, 1), packed.subspan(offset)});
}

Hash16 truncated_packet_hash(ByteView packed) { return to_array<16>(packet_hash(packed)); }

std::uint64_t packet_hash_prefix(const Hash32& hash) {
  std::uint64_t v = 0;
  // Going from byte 7 down leaves hash[0] lowest: a hash starting 01 02, then six zero bytes,
  // gives 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | hash[i];
  return v;
}

}  // namespace quonet_core
