/*
 * Checks the packet codec and the packet hash on frames built in memory. The tests mostly take a
 * packet from sample, change a field, pack it, and then look at the raw bytes, unpack them again
 * or hash them. The full read and the header-only read are held to the same length limits. The
 * hash rules are checked by comparing packets in C++ and once more against a separate Python
 * computation.
 */
#include "quonet_core/packet.h"

#include <gtest/gtest.h>

#include "quonet_core/hash.h"
#include "support/python.h"

namespace quonet_core {
namespace {

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// The transport id is set for Header2 alone: pack_packet refuses a Header2 packet without one, and
// an id held by a Header1 packet is not written, so it would be lost in a round trip.
Packet sample(HeaderType header, std::size_t payload_size) {
  Packet p;
  p.header_type = header;
  p.transport_type = header == HeaderType::Header2 ? TransportType::Routed : TransportType::Broadcast;
  p.destination_type = DestinationType::Plain;
  p.packet_type = PacketType::Data;
  p.hops = 3;
  if (header == HeaderType::Header2) p.transport_id = filled(0xAA);
  p.destination_hash = filled(0x11);
  p.context = PacketContext::Request;
  Bytes payload(payload_size);
  // The cast wraps at 256, so byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  p.payload.assign(payload);
  return p;
}

TEST(Packet, RoundTripsBothHeadersAndPayloadStorages) {
  for (auto header : {HeaderType::Header1, HeaderType::Header2}) {
    // With the 35-byte header 465 payload bytes make a frame of 500, with the 19-byte header 481
    // do; 464 and 482 fall one byte to either side.
    for (std::size_t size : {0u, 1u, 464u, 465u, 481u, 482u, 2000u}) {
      Packet p = sample(header, size);
      auto bytes = pack_packet(p);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), p.header_size() + size);
      auto back = unpack_packet(*bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, p);
      EXPECT_EQ(back->payload.is_inline(), size <= INLINE_PAYLOAD_CAPACITY);
      // The header alone is the same packet without its payload.
      auto header = unpack_packet_header(*bytes);
      ASSERT_TRUE(header);
      Packet bare = p;
      bare.payload = PacketPayload();
      EXPECT_EQ(*header, bare);
    }
  }
}

TEST(Packet, WireLayout) {
  Packet p = sample(HeaderType::Header2, 2);
  p.ifac_flag = true;
  p.context_flag = true;
  auto bytes = pack_packet(p).value();
  // IFAC | Header2 | context flag | Routed | Plain | Data
  EXPECT_EQ(bytes[0], 0x80 | 0x40 | 0x20 | 0x10 | (2 << 2) | 0);
  // The first byte comes to 0xF8. After it stand the hops at 1, the transport id at 2-17, the
  // destination at 18-33, the context at 34 and the payload from 35, so two payload bytes end the
  // frame at 37.
  EXPECT_EQ(bytes[1], 3);
  EXPECT_EQ(bytes[2], 0xAA);
  EXPECT_EQ(bytes[18], 0x11);
  EXPECT_EQ(bytes[34], 0x09);
  EXPECT_EQ(bytes.size(), 37u);
}

// Bit 0x40 of the first byte picks the minimum length: 2 + 16 + 1 = 19 bytes without a transport
// id, 35 with one. A frame of exactly that length is valid and has an empty payload.
TEST(Packet, UnpackLengthLimits) {
  struct Case {
    std::size_t size;
    std::uint8_t flags;
    bool ok;
  } cases[] = {
      {18, 0x00, false}, {19, 0x00, true}, {34, 0x40, false}, {35, 0x40, true}, {0, 0x00, false},
  };
  for (const auto& c : cases) {
    Bytes bytes(c.size, 0);
    if (!bytes.empty()) bytes[0] = c.flags;
    auto p = unpack_packet(bytes);
    EXPECT_EQ(p.has_value(), c.ok) << c.size;
    // The header look refuses exactly what the full read refuses.
    auto header = unpack_packet_header(bytes);
    EXPECT_EQ(header.has_value(), c.ok) << c.size;
    if (!header) {
      EXPECT_EQ(header.error(), PacketError::TooShort);
    }
    if (!c.ok) {
      EXPECT_EQ(p.error(), PacketError::TooShort);
    } else {
      EXPECT_TRUE(p->payload.empty());
      EXPECT_EQ(pack_packet(*p).value(), bytes);
    }
  }
}

TEST(Packet, UnknownContextIsPreserved) {
  Bytes bytes(19, 0);
  bytes[18] = 0x42;
  auto p = unpack_packet(bytes).value();
  EXPECT_FALSE(is_known_context(p.context));
  EXPECT_EQ(debug_text(p.context), "Unknown(66)");
  EXPECT_EQ(pack_packet(p).value()[18], 0x42);

  bytes[18] = 0xFC;
  EXPECT_EQ(unpack_packet(bytes).value().context, PacketContext::LinkClose);
  EXPECT_EQ(debug_text(PacketContext::LinkClose), "LinkClose");
  EXPECT_EQ(debug_text(PacketContext::Channel), "Channel");
}

TEST(Packet, PackErrors) {
  Packet p = sample(HeaderType::Header2, 4);
  p.transport_id.reset();
  // The frame needs 35 + 4 = 39 bytes, so space is not what makes this call fail.
  Bytes out(100);
  EXPECT_EQ(pack_packet(p, out).error(), PacketError::InvalidFlags);

  Packet q = sample(HeaderType::Header1, 10);
  // One byte short of 19 + 10 = 29. No byte of this frame equals 0xEE, so a partial write would
  // show in the comparison below.
  Bytes small(q.packed_size() - 1, 0xEE);
  EXPECT_EQ(pack_packet(q, small).error(), PacketError::TooShort);
  EXPECT_EQ(small, Bytes(q.packed_size() - 1, 0xEE)) << "nothing is written on failure";

  // A transport id held by a Header1 packet is not written.
  q.transport_id = filled(0x55);
  EXPECT_EQ(pack_packet(q).value().size(), HEADER1_SIZE + 10);
}

// The hash keeps the low four bits of the first byte: base has 0x08, routed 0x58 and flagged 0xA8,
// and each masks to 0x08. Hops and transport id are left out.
TEST(Packet, HashIgnoresHopsHeaderTypeAndHeaderFlags) {
  Packet base = sample(HeaderType::Header1, 40);
  const Hash32 h = packet_hash(pack_packet(base).value());

  Packet hops = base;
  hops.hops = 5;
  Packet routed = base;
  routed.header_type = HeaderType::Header2;
  routed.transport_type = TransportType::Routed;
  routed.transport_id = filled(0x99);
  Packet flagged = base;
  flagged.ifac_flag = true;
  flagged.context_flag = true;
  for (const Packet& same : {hops, routed, flagged}) {
    EXPECT_EQ(packet_hash(pack_packet(same).value()), h);
  }

  Packet context = base;
  context.context = PacketContext::Response;
  Packet payload = base;
  Bytes changed(packet_payload(base).begin(), packet_payload(base).end());
  // Index 39 is the last of the 40 payload bytes, so the hash has to reach the end of the frame.
  changed[39] ^= 1;
  payload.payload.assign(changed);
  Packet type = base;
  type.packet_type = PacketType::Proof;
  for (const Packet& other : {context, payload, type}) {
    EXPECT_NE(packet_hash(pack_packet(other).value()), h);
  }
}

TEST(Packet, HashableParts) {
  EXPECT_TRUE(hashable_part(Bytes{0x01}).empty());
  // Bit 0x40 asks for 18 bytes to be skipped, one more than there are, and the result is an empty
  // part.
  EXPECT_TRUE(hashable_part(Bytes(17, 0x40)).empty());
  EXPECT_EQ(packet_hash(Bytes{0x01}), full_hash(ByteView{}));
  // 0xBF has bit 0x40 clear, so just the hops byte 0x07 is skipped, and the mask turns 0xBF into
  // 0x0F.
  Bytes frame{0xBF, 0x07, 0x01, 0x02};
  EXPECT_EQ(hashable_part(frame), (Bytes{0x0F, 0x01, 0x02}));
  EXPECT_EQ(truncated_packet_hash(frame), truncated_hash(Bytes{0x0F, 0x01, 0x02}));
}

TEST(Packet, HashMatchesPython) {
  // A Header2 frame makes the script take its 18-byte offset. The integer it prints is the first
  // eight hash bytes read as little-endian, which packet_hash_prefix must equal.
  Packet p = sample(HeaderType::Header2, 100);
  Bytes packed = pack_packet(p).value();
  // Written from the wire layout: mask the flags, skip hops and transport id.
  auto r = quonet_test::run_python_code(
      "import hashlib,sys\n"
      "b=bytes.fromhex(sys.stdin.read().strip())\n"
      "o=18 if b[0]&0x40 else 2\n"
      "h=hashlib.sha256(bytes([b[0]&0x0f])+b[o:]).digest()\n"
      "print(h.hex(), int.from_bytes(h[:8],'little'))\n",
      to_hex(packed));
  ASSERT_EQ(r.status, 0);
  Hash32 h = packet_hash(packed);
  EXPECT_EQ(quonet_test::trimmed(r.out), to_hex(h) + " " + std::to_string(packet_hash_prefix(h)));
}

TEST(Packet, ProofPacketLayout) {
  Bytes payload(96, 0x5A);
  Packet p = new_proof_packet(filled(0x22), payload);
  Bytes packed = pack_packet(p).value();
  ASSERT_EQ(packed.size(), 19u + 96u);
  EXPECT_EQ(packed[0], 0x03);
  EXPECT_EQ(packed[1], 0x00);
  EXPECT_EQ(packed[2], 0x22);
  EXPECT_EQ(packed[18], 0x00);
  EXPECT_EQ(packed[19], 0x5A);
}

}  // namespace
}  // namespace quonet_core
