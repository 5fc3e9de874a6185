/*
 * Checks the link layer's records against fixed bytes and an independent Python implementation:
 * validating a link request into a responder link, building the encrypted packets of that link,
 * and the text, ordering and byte layout of its identifiers and records. Request tests feed
 * scripted random bytes to the validator and then count what is left, which shows both the draw
 * order and that refusals draw nothing. Packet tests share a fixture holding a keyed, active link.
 * A fixed IV makes their output reproducible, so it can be compared byte for byte or opened by
 * Python.
 */
#include "quonet_core/link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <utility>
#include <variant>
#include <vector>

#include "quonet_core/crypto/token.h"
#include "support/byte_helpers.h"
#include "support/python.h"

namespace quonet_core::link {
namespace {

using quonet_test::concat;
using quonet_test::lines_of;
using quonet_test::repeated;
using quonet_test::run_python;
using quonet_test::run_python_code;
using quonet_test::trimmed;

// Sixteen different bytes, 00 to 0f, so a shifted, reversed or truncated copy of the id shows up
// in a comparison.
LinkId sample_link_id() {
  LinkId id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

Hash16 sample_destination() {
  Hash16 h;
  h.fill(0xD5);
  return h;
}

// The initiator's two public keys, as a request carries them.
Bytes initiator_public_key() {
  // The fixed seed gives the same 64 bytes on every call: the X25519 key in the first 32 and the
  // Ed25519 key in the last 32. Tests can therefore call this again and compare halves.
  SeededRandom random(7);
  auto key = get_public_key(generate_identity(random));
  return Bytes(key.begin(), key.end());
}

// Enough random bytes for the responder's keys and jitter.
FixedRandom responder_random() {
  // 68 bytes in the order they are drawn: 32 for the X25519 secret, 32 for the Ed25519 secret, 4
  // for the jitter. The differing fills reveal a swap of the two secrets.
  return FixedRandom(concat({repeated(0x01, 32), repeated(0x02, 32), Bytes{0x00, 0x00, 0x01, 0x00}}));
}

// Three bytes after the 64 key bytes signal the mode in the top 3 bits and an MTU in the low 21.
// For example, 20 07 d0 is mode 1 with 0x7d0 = 2000, while 40 07 d0 is mode 2, which is refused.
TEST(LinkRequest, SizesModesAndMtuSignalling) {
  const Bytes keys = initiator_public_key();
  using Expected = std::variant<std::uint32_t, LinkError>;
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::uint32_t> mtu_limit;
    Expected expected;
  };
  auto with = [&](Bytes tail) { return concat({keys, tail}); };
  auto first = [&](std::size_t n) { return Bytes(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n)); };
  // Without a limit the proposed MTU is ignored and 500 is used, but the mode is still checked, so
  // a bad mode fails either way.
  const std::optional<std::uint32_t> not_honoured;
  // The proposal is first raised to at least 500 and then capped by the limit: 300 becomes 500,
  // 800 stays under 1064, 2000 becomes 1064. Because the cap comes last, a limit of 84 yields 84,
  // below the usual 500. A limit of 83 is an error only when signalling is present; a bare 64-byte
  // request never reaches that check and gets 500.
  const Case cases[] = {
      {"63 bytes", first(63), 1064u, LinkError(LinkError::Kind::InvalidRequest)},
      {"64 bytes", keys, 1064u, 500u},
      // Two bytes past the keys are no signalling, whatever they hold.
      {"66 bytes", with({0x40, 0x07}), 1064u, 500u},
      {"mode 2, honoured", with({0x40, 0x07, 0xD0}), 1064u, LinkError(LinkError::Kind::UnsupportedMode)},
      {"mode 2, not honoured", with({0x40, 0x07, 0xD0}), not_honoured, LinkError(LinkError::Kind::UnsupportedMode)},
      {"mode 0", with({0x1F, 0xFF, 0xFF}), 1064u, LinkError(LinkError::Kind::UnsupportedMode)},
      {"proposes 300", with({0x20, 0x01, 0x2C}), 1064u, 500u},
      {"proposes 2000", with({0x20, 0x07, 0xD0}), 1064u, 1064u},
      {"proposes 800 under the limit", with({0x20, 0x03, 0x20}), 1064u, 800u},
      {"largest 21-bit proposal", with({0x3F, 0xFF, 0xFF}), 1064u, 1064u},
      {"proposes 2000, not honoured", with({0x20, 0x07, 0xD0}), not_honoured, 500u},
      {"limit 84", with({0x20, 0x07, 0xD0}), 84u, 84u},
      {"limit 83", with({0x20, 0x07, 0xD0}), 83u, LinkError::mtu_below_floor(83)},
      {"limit 83, no signalling", keys, 83u, 500u},
      {"Ed25519 half not a point", concat({first(32), Bytes{0x02}, repeated(0, 31)}), 1064u,
       LinkError(LinkError::Kind::InvalidRequest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, so the count of 68 below is the full supply and not what an
    // earlier case left over.
    auto random = responder_random();
    auto link = validate_link_request(c.data, sample_link_id(), sample_destination(), random, c.mtu_limit);
    if (const auto* mtu = std::get_if<std::uint32_t>(&c.expected)) {
      ASSERT_TRUE(link.has_value()) << debug_text(link.error());
      EXPECT_EQ(link->mtu, *mtu);
    } else {
      ASSERT_FALSE(link.has_value());
      // Compares the whole error, so the MTU case must also carry the refused limit, 83, and not
      // just the right kind.
      EXPECT_EQ(link.error(), std::get<LinkError>(c.expected)) << debug_text(link.error());
      // A refused request draws no keys.
      EXPECT_EQ(random.remaining(), 68u);
    }
  }
}

// The public keys of the drawn secrets come from Python's cryptography.
std::vector<std::string> python_public_keys(std::uint8_t x25519_fill, std::uint8_t ed25519_fill) {
  // The fills travel as decimal numbers on stdin, and Python repeats each one 32 times to form the
  // private key. The output is two lines of hex, X25519 first, which the callers index in that
  // order.
  auto r = run_python_code(
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
      "x, e = (int(v) for v in sys.stdin.read().split())\n"
      "raw = lambda k: k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()\n"
      "print(raw(X25519PrivateKey.from_private_bytes(bytes([x]) * 32)))\n"
      "print(raw(Ed25519PrivateKey.from_private_bytes(bytes([e]) * 32)))\n",
      std::to_string(x25519_fill) + " " + std::to_string(ed25519_fill));
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot be used in
  // a function that returns one. Callers therefore assert that two lines came back before indexing
  // them.
  EXPECT_EQ(r.status, 0);
  return lines_of(r.out);
}

TEST(LinkRequest, ResponderLinkHoldsRequestValuesAndFreshKeys) {
  const Bytes keys = initiator_public_key();
  auto random = responder_random();
  auto link = validate_link_request(keys, sample_link_id(), sample_destination(), random, std::nullopt);
  ASSERT_TRUE(link.has_value());
  // Exactly 68 bytes are consumed: an extra or missing draw would shift every later value taken
  // from the same source.
  EXPECT_EQ(random.remaining(), 0u);

  EXPECT_EQ(link->link_id, sample_link_id());
  EXPECT_EQ(link->destination_hash, sample_destination());
  EXPECT_FALSE(link->initiator);
  EXPECT_EQ(link->status, LinkStatus::Pending);
  // The request's first 32 bytes must land in the key-agreement field and the rest in the signing
  // field. Both halves have the same length, so a swap would still fit the types.
  EXPECT_EQ(to_hex(*link->peer_x25519_public), to_hex(ByteView(keys).first(32)));
  EXPECT_EQ(to_hex(*link->peer_signing_key), to_hex(ByteView(keys).subspan(32)));

  auto expected = python_public_keys(0x01, 0x02);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(*link->own_x25519_private, to_array<32>(repeated(0x01, 32)));
  EXPECT_EQ(to_hex(link->own_x25519_public), expected[0]);
  ASSERT_TRUE(link->own_signing_key.has_value());
  EXPECT_EQ(to_hex(link->own_signing_key->public_key()), expected[1]);

  EXPECT_EQ(link->mtu, 500u);
  EXPECT_EQ(link->keepalive_s, 360u);
  EXPECT_EQ(link->stale_s, 720u);
  // 0x00000100 = 256, modulo 251.
  EXPECT_EQ(link->timeout_jitter_permille, 5u);
  EXPECT_EQ(link->proof_strategy, 0x21);
  // Validation alone derives no token key, so the packet builders would still refuse this link
  // with InvalidState.
  EXPECT_FALSE(link->token_key.has_value());
  EXPECT_FALSE(link->rtt_us.has_value());

  // Only 64 bytes this time: regeneration replaces the two secrets and their public halves but
  // draws no new jitter. The peer's key must stay as the request gave it, as the last check
  // confirms.
  FixedRandom again(concat({repeated(0x03, 32), repeated(0x04, 32)}));
  regenerate_link_keys(*link, again);
  EXPECT_EQ(again.remaining(), 0u);
  auto regenerated = python_public_keys(0x03, 0x04);
  ASSERT_EQ(regenerated.size(), 2u);
  EXPECT_EQ(*link->own_x25519_private, to_array<32>(repeated(0x03, 32)));
  EXPECT_EQ(to_hex(link->own_x25519_public), regenerated[0]);
  EXPECT_EQ(to_hex(link->own_signing_key->public_key()), regenerated[1]);
  EXPECT_EQ(link->peer_x25519_public, to_array<32>(keys));
}

TEST(LinkRequest, TimeoutJitterStaysWithin250) {
  // Three draws of four bytes, read big-endian and reduced modulo 251: 0xfa = 250 is the largest
  // result, 0xfb = 251 wraps to 0, and the highest 32-bit value gives 122.
  FixedRandom top(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0xFB});
  EXPECT_EQ(draw_timeout_jitter_permille(top), 4294967295u % 251);
  EXPECT_EQ(draw_timeout_jitter_permille(top), 250u);
  EXPECT_EQ(draw_timeout_jitter_permille(top), 0u);
}

class LinkPackets : public ::testing::Test {
 protected:
  // Sets only what the packet builders need: an id, a status that RTT and close packets accept,
  // and a key. Its bytes count up from 0x40, so a key split or read at the wrong offset gives a
  // different packet.
  LinkPackets() {
    link.link_id = sample_link_id();
    link.status = LinkStatus::Active;
    LinkTokenKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    link.token_key = key;
  }

  static Bytes iv() {
    // Sixteen bytes, exactly one IV. A source built from it covers a single packet, and the A0 to
    // AF pattern is easy to spot in the output.
    Bytes v(16);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xA0 + i);
    return v;
  }

  std::string key_hex() const { return to_hex(*link.token_key); }

  // flags, hops, link id, context, plaintext as Python reads them.
  std::vector<std::string> open_in_python(const Bytes& packet) const {
    // Python gets the same key in hex and decrypts the packet on its own, so a mistake shared by
    // this library's sealing and opening code cannot hide here.
    auto r = run_python("link_packet.py", {"open", key_hex(), to_hex(packet)});
    EXPECT_EQ(r.status, 0) << "Python could not open " << to_hex(packet);
    return lines_of(r.out);
  }

  Link link;
};

TEST_F(LinkPackets, RttPacketCarriesTheFloat64) {
  FixedRandom random(iv());
  auto packet = build_rtt_packet(link, random, 0.5);
  ASSERT_TRUE(packet.has_value());
  // 19 header bytes (flags, hops, 16 of link id, context), 16 of IV and 48 for the padded
  // ciphertext with its tag. The plaintext is 9 bytes: a cb marker and the big-endian double, 0.5
  // being 3fe0000000000000.
  EXPECT_EQ(packet->size(), 83u);
  auto fields = open_in_python(*packet);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "0c");
  EXPECT_EQ(fields[1], "00");
  EXPECT_EQ(fields[2], to_hex(link.link_id.bytes));
  EXPECT_EQ(fields[3], "fe");
  EXPECT_EQ(fields[4], "cb3fe0000000000000");
  EXPECT_EQ(to_hex(ByteView(*packet).subspan(19, 16)), to_hex(iv()));
}

TEST_F(LinkPackets, ClosePacketCarriesTheLinkId) {
  // Closing works from Stale as well as Active, whereas an RTT packet is refused on a stale link.
  for (auto status : {LinkStatus::Active, LinkStatus::Stale}) {
    link.status = status;
    FixedRandom random(iv());
    auto packet = build_link_close_packet(link, random);
    ASSERT_TRUE(packet.has_value());
    // 16 bytes larger than the RTT packet: the 16-byte link id already fills a cipher block, so
    // padding adds another whole block.
    EXPECT_EQ(packet->size(), 99u);
    auto fields = open_in_python(*packet);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], "0c");
    EXPECT_EQ(fields[3], "fc");
    EXPECT_EQ(fields[4], to_hex(link.link_id.bytes));
  }
}

// The flags byte gains 0x20 when the context is not None. RTT and close packets keep 0x0c despite
// their nonzero context, so the bit cannot be derived from the context byte alone.
TEST_F(LinkPackets, DataPacketsMatchPythonByteForByte) {
  struct Case {
    PacketContext context;
    std::size_t length;
    std::uint8_t flags;
    std::uint8_t context_byte;
  };
  // The lengths sit around the 16-byte block edge: empty, one short of a block, exactly one block,
  // several blocks. 431 pads to 432 and gives a 499-byte packet, just inside the default MTU of
  // 500. The cast context 0x42 must be written through unchanged.
  const Case cases[] = {
      {PacketContext::None, 0, 0x0C, 0x00},
      {PacketContext::Request, 15, 0x2C, 0x09},
      {PacketContext::Channel, 16, 0x2C, 0x0E},
      {PacketContext::LinkIdentify, 128, 0x2C, 0xFB},
      {static_cast<PacketContext>(0x42), 431, 0x2C, 0x42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.context));
    Bytes plaintext(c.length);
    for (std::size_t i = 0; i < c.length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);

    FixedRandom random(iv());
    auto packet = build_link_data_packet(link, plaintext, c.context, random);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->size(), 19 + crypto::token_size(c.length));
    EXPECT_EQ((*packet)[0], c.flags);
    EXPECT_EQ((*packet)[18], c.context_byte);

    // Python seals with the same key, IV and plaintext. With the IV fixed the encryption has no
    // other random input, so the whole packet must match, tag included.
    auto sealed = run_python("link_packet.py", {"seal", key_hex(), to_hex(iv()), to_hex(link.link_id.bytes),
                                                std::to_string(c.context_byte), to_hex(plaintext)});
    ASSERT_EQ(sealed.status, 0);
    EXPECT_EQ(to_hex(*packet), trimmed(sealed.out));

    auto from_python = from_hex(trimmed(sealed.out));
    ASSERT_TRUE(from_python.has_value());
    // The opposite direction: the token starts after the 19 header bytes, IV first, and must
    // decrypt here to the original plaintext.
    auto opened = crypto::token_decrypt(*link.token_key, ByteView(*from_python).subspan(19));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(LinkPackets, PythonOpensAFreshPacket) {
  SeededRandom random(3);
  const Bytes plaintext = repeated(0x5A, 100);
  auto packet = build_link_data_packet(link, plaintext, PacketContext::Response, random);
  ASSERT_TRUE(packet.has_value());
  auto fields = open_in_python(*packet);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "2c");
  EXPECT_EQ(fields[3], "0a");
  EXPECT_EQ(fields[4], to_hex(plaintext));
}

// A data packet needs only a token key, so even a Pending link may send one. RTT needs Active as
// well, and close needs Active or Stale. A missing key is refused whatever the status.
TEST_F(LinkPackets, StateChecksComeBeforeAnyRandomDraw) {
  enum class Kind { Data, Rtt, Close };
  struct Case {
    Kind kind;
    LinkStatus status;
    bool keyed;
    bool ok;
  };
  const Case cases[] = {
      {Kind::Data, LinkStatus::Active, false, false},  {Kind::Data, LinkStatus::Pending, true, true},
      {Kind::Rtt, LinkStatus::Active, false, false},   {Kind::Rtt, LinkStatus::Pending, true, false},
      {Kind::Rtt, LinkStatus::Handshake, true, false}, {Kind::Rtt, LinkStatus::Stale, true, false},
      {Kind::Close, LinkStatus::Active, false, false}, {Kind::Close, LinkStatus::Handshake, true, false},
      {Kind::Close, LinkStatus::Closed, true, false},  {Kind::Close, LinkStatus::Pending, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << debug_text(c.status) << " " << c.keyed);
    // A copy, so dropping the key or changing the status in one case does not leak into the next.
    Link l = link;
    l.status = c.status;
    if (!c.keyed) l.token_key.reset();
    // Refused cases get an empty source, leaving a builder no bytes to take before its state
    // check.
    FixedRandom random(c.ok ? iv() : Bytes{});
    // Starts as a different error, Busy, so the InvalidState checked below can only have come from
    // the builder.
    std::expected<Bytes, LinkError> packet = std::unexpected(LinkError::Kind::Busy);
    switch (c.kind) {
      case Kind::Data: packet = build_link_data_packet(l, Bytes{1, 2, 3}, PacketContext::None, random); break;
      case Kind::Rtt: packet = build_rtt_packet(l, random, 0.1); break;
      case Kind::Close: packet = build_link_close_packet(l, random); break;
    }
    EXPECT_EQ(packet.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(packet.error(), LinkError::Kind::InvalidState);
    }
  }
}

TEST(LinkText, LinkIdAndHashForms) {
  EXPECT_EQ(debug_text(sample_link_id()), "LinkId(000102030405060708090a0b0c0d0e0f)");
  Hash16 h;
  h.fill(0xAB);
  // A first byte below 0x10 checks that the leading zero is kept: 0c and not c.
  h[0] = 0x0C;
  EXPECT_EQ(fmt_hash_hex(h), "0cababababababababababababababab");
}

// Link ids order as their bytes do, first byte first, with every byte
// unsigned: the node's link maps and due-time queues are walked in this
// order. Pairs that differ only at one position (each of the 16, upward and
// downward, across 0x7f/0x80 and 0x00/0xff), equal pairs, and seeded random
// ones are compared with the byte-wise order of the arrays.
TEST(LinkText, LinkIdsOrderAsTheirBytes) {
  std::vector<std::pair<LinkId, LinkId>> pairs;
  // 16 positions, 4 value pairs and both directions give 128 pairs. 7f against 80 fails if bytes
  // are compared as signed, since 0x80 would then be negative.
  for (std::size_t at = 0; at < 16; ++at) {
    for (auto [x, y] : {std::pair<std::uint8_t, std::uint8_t>{0x00, 0xff}, {0x7f, 0x80}, {0x01, 0x02}, {0x80, 0x80}}) {
      LinkId a, b;
      a.bytes.fill(0x5a);
      b.bytes.fill(0x5a);
      a.bytes[at] = x;
      b.bytes[at] = y;
      pairs.emplace_back(a, b);
      pairs.emplace_back(b, a);
    }
  }
  std::uint64_t seed = 0x9e3779b97f4a7c15;
  // A linear congruential generator whose 64-bit overflow wraps by definition. The top byte is
  // used because the low bits of such a generator repeat after short periods. The fixed seed keeps
  // failures reproducible.
  auto next_byte = [&] {
    seed = seed * 6364136223846793005 + 1442695040888963407;
    return static_cast<std::uint8_t>(seed >> 56);
  };
  for (int i = 0; i < 2000; ++i) {
    LinkId a, b;
    for (auto& byte : a.bytes) byte = next_byte();
    // Mostly a shared prefix of random length, so the difference falls anywhere.
    const std::size_t shared = next_byte() % 17;
    for (std::size_t k = 0; k < 16; ++k) b.bytes[k] = k < shared ? a.bytes[k] : next_byte();
    pairs.emplace_back(a, b);
  }
  for (const auto& [a, b] : pairs) {
    const bool less = std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    const bool greater = std::lexicographical_compare(b.bytes.begin(), b.bytes.end(), a.bytes.begin(), a.bytes.end());
    const auto expected = less ? std::strong_ordering::less
                               : greater ? std::strong_ordering::greater : std::strong_ordering::equal;
    // The three operators are checked separately, because C++ never rewrites == in terms of <=>,
    // so the two could disagree.
    ASSERT_EQ(a <=> b, expected) << debug_text(a) << " vs " << debug_text(b);
    ASSERT_EQ(a == b, !less && !greater) << debug_text(a) << " vs " << debug_text(b);
    ASSERT_EQ(a < b, less) << debug_text(a) << " vs " << debug_text(b);
  }
}

TEST(TunnelSynthesisRecord, SplitsOnlyExactly176Bytes) {
  // One byte more than a record, to allow the too-long case. Values stay below 256, so every byte
  // equals its own offset and the checks below read as a layout: key at 0, interface hash at 64,
  // random hash at 96, signature at 112.
  Bytes bytes(177);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  for (std::size_t size : {0u, 175u, 177u}) {
    EXPECT_FALSE(split_tunnel_synthesis(ByteView(bytes).first(size)).has_value()) << size;
  }
  auto record = split_tunnel_synthesis(ByteView(bytes).first(176));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->public_key[0], 0);
  EXPECT_EQ(record->public_key[63], 63);
  EXPECT_EQ(record->interface_hash[0], 64);
  EXPECT_EQ(record->interface_hash[31], 95);
  EXPECT_EQ(record->random_hash[0], 96);
  EXPECT_EQ(record->random_hash[15], 111);
  EXPECT_EQ(record->signature[0], 112);
  EXPECT_EQ(record->signature[63], 175);
  auto packed = record->to_bytes();
  EXPECT_EQ(to_hex(packed), to_hex(ByteView(bytes).first(176)));
  // The signature covers the first 112 bytes, 64 + 32 + 16, in record order. Reordering the fields
  // would change what is signed.
  auto signed_data = tunnel_signed_data(record->public_key, record->interface_hash, record->random_hash);
  EXPECT_EQ(to_hex(signed_data), to_hex(ByteView(bytes).first(112)));
}

}  // namespace
}  // namespace quonet_core::link
