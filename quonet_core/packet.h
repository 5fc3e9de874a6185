#pragma once
// The packet: its in-memory record, wire layout, header enumerations and the
// hashes that identify a packet as it moves through the network.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_core {

inline constexpr std::size_t MTU = 500;
inline constexpr std::size_t HEADER1_SIZE = 19;
inline constexpr std::size_t HEADER2_SIZE = 35;
// The largest payload a packet holds inline, without a heap buffer: that of
// any packet within the MTU, so a relayed packet of either header never
// allocates for its payload.
inline constexpr std::size_t INLINE_PAYLOAD_CAPACITY = MTU - HEADER1_SIZE;

enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : std::uint8_t { Broadcast = 0, Routed = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };

// The context byte. The named values are the contexts the system knows; any
// other byte is carried as it is (an unknown context) and written back
// unchanged, so a relay forwards contexts it does not understand.
enum class PacketContext : std::uint8_t {
  None = 0x00,
  Resource = 0x01,
  ResourceAdv = 0x02,
  ResourceReq = 0x03,
  ResourceHmu = 0x04,
  ResourcePrf = 0x05,
  ResourceIcl = 0x06,
  ResourceRcl = 0x07,
  CacheRequest = 0x08,
  Request = 0x09,
  Response = 0x0A,
  PathResponse = 0x0B,
  Command = 0x0C,
  CommandStatus = 0x0D,
  Channel = 0x0E,
  Keepalive = 0xFA,
  LinkIdentify = 0xFB,
  LinkClose = 0xFC,
  LinkProof = 0xFD,
  Lrrtt = 0xFE,
  Lrproof = 0xFF,
};

// True for the named contexts, false for an unknown byte.
constexpr bool is_known_context(PacketContext c) {
  auto b = static_cast<std::uint8_t>(c);
  return b <= 0x0E || b >= 0xFA;
}

enum class PacketError : std::uint8_t { TooShort, TooLong, InvalidFlags, PayloadTooLarge };

std::string_view display_text(PacketError e);
std::string_view debug_text(PacketError e);
std::string_view debug_text(PacketType t);
std::string_view debug_text(HeaderType t);
std::string_view debug_text(TransportType t);
std::string_view debug_text(DestinationType t);
// SINGLE, GROUP, PLAIN, LINK as log and error texts spell them.
std::string_view upper_text(DestinationType t);
// The variant name; an unknown context prints as "Unknown(<byte>)".
std::string debug_text(PacketContext c);

// Payload bytes of a packet: up to INLINE_PAYLOAD_CAPACITY bytes live inside
// the record, longer payloads in a heap buffer of exactly their length.
class PacketPayload {
 public:
  PacketPayload() = default;
  explicit PacketPayload(ByteView bytes) { assign(bytes); }
  // A copy or move takes the bytes in use, not the whole inline array: a
  // packet moves through several calls on its way out.
  PacketPayload(const PacketPayload& other) : size_(other.size_), heap_(other.heap_) { copy_inline(other); }
  PacketPayload(PacketPayload&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    copy_inline(other);
  }
  PacketPayload& operator=(const PacketPayload& other) {
    if (this != &other) {
      size_ = other.size_;
      heap_ = other.heap_;
      copy_inline(other);
    }
    return *this;
  }
  PacketPayload& operator=(PacketPayload&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      copy_inline(other);
    }
    return *this;
  }
  ~PacketPayload() = default;

  void assign(ByteView bytes);
  ByteView view() const {
    return heap_.empty() ? ByteView(inline_.data(), size_) : ByteView(heap_);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_inline() const { return heap_.empty(); }

  friend bool operator==(const PacketPayload& a, const PacketPayload& b) {
    auto x = a.view(), y = b.view();
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
  }

 private:
  // After `heap_` has been taken over from `other`.
  void copy_inline(const PacketPayload& other) {
    if (heap_.empty() && size_ != 0) std::memcpy(inline_.data(), other.inline_.data(), size_);
  }

  std::array<std::uint8_t, INLINE_PAYLOAD_CAPACITY> inline_;
  std::size_t size_ = 0;
  Bytes heap_;
};

struct Packet {
  bool ifac_flag = false;
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  TransportType transport_type = TransportType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  std::optional<Hash16> transport_id;
  Hash16 destination_hash{};
  PacketContext context = PacketContext::None;
  PacketPayload payload;

  std::uint8_t flags_byte() const;
  std::size_t header_size() const {
    return header_type == HeaderType::Header2 ? HEADER2_SIZE : HEADER1_SIZE;
  }
  std::size_t packed_size() const { return header_size() + payload.size(); }

  friend bool operator==(const Packet&, const Packet&) = default;
};

inline ByteView packet_payload(const Packet& p) { return p.payload.view(); }

// Writes the packet into `out` and returns the number of bytes written.
std::expected<std::size_t, PacketError> pack_packet(const Packet& packet, std::span<std::uint8_t> out);
// The same into a fresh buffer of exactly the packed size.
std::expected<Bytes, PacketError> pack_packet(const Packet& packet);

// Reads packed bytes already freed of any interface access code.
std::expected<Packet, PacketError> unpack_packet(ByteView bytes);
// The header fields alone, with the same checks: the payload stays empty.
// For telling what a frame is without copying what it carries.
std::expected<Packet, PacketError> unpack_packet_header(ByteView bytes);

// A proof packet: Header1, Broadcast, Single, Proof, hops 0, context None.
Packet new_proof_packet(const Hash16& destination_hash, ByteView payload);

// The part of a packed packet that its hash covers: the flags byte masked to
// destination and packet type, then everything after hops and transport id.
// Too short an input gives an empty string.
Bytes hashable_part(ByteView packed);
// SHA-256 of the hashable part: the same at every hop and in either header type.
Hash32 packet_hash(ByteView packed);
Hash16 truncated_packet_hash(ByteView packed);
// The first 8 bytes of a packet hash read little-endian: a packet's short id
// in transport events and per-packet log records.
std::uint64_t packet_hash_prefix(const Hash32& hash);

}  // namespace quonet_core
