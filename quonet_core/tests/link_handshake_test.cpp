/*
 * Runs an encrypted link between an initiator and a responder through its life: request, proof,
 * round-trip time, data, keepalive and close. Two handshake tests play one side each against a
 * Python peer that answers in lines of hex, and compare packets, link ids, keys and MTUs with it.
 * Later tests mostly skip the handshake: keyed_link supplies a link with a preset key and status,
 * and token_under makes the encrypted payload a peer would send. Refusal cases spoil an otherwise
 * good input or state, then check the error and often what the link still holds. Random sources
 * and IVs are fixed or seeded, so a run repeats its bytes. The last tests cover timing sums and
 * the records kept inside a link.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quonet_core/crypto/hmac.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/link/link.h"
#include "quonet_core/link_id.h"
#include "support/byte_helpers.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::link {
namespace {

using quonet_test::concat;
using quonet_test::lines_of;
using quonet_test::repeated;
using quonet_test::run_python;
using quonet_test::run_python_code;
using quonet_test::trimmed;

// Bad hex is recorded as a test failure and gives empty bytes, so the caller keeps running. EXPECT
// is needed here because the ASSERT macros return without a value and so only compile in void
// functions.
Bytes unhex(const std::string& text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// Returns a view into the packet, not a copy, so the packet must outlive it; a temporary passed
// inside a call lasts just until that full expression ends. It fits the 19-byte header form only:
// the routed form carries 16 more bytes for the transport id.
ByteView payload_of(const Bytes& packet) { return ByteView(packet).subspan(HEADER1_SIZE); }

// A constant IV makes tokens repeat from run to run. The same value feeds FixedRandom on the C++
// side and is passed as an argument to the Python script.
const Bytes kIv = repeated(0xA7, 16);

// The accepting destination, with a full identity from fixed key bytes.
struct Accepting {
  // The members initialise in declaration order, each from the one before: key bytes, then
  // identity, then destination. Reordering them would read a member before it exists.
  Bytes private_key = concat({repeated(0x11, 32), repeated(0x12, 32)});
  Identity identity = identity_from_private_key(private_key).value();
  Destination destination =
      create_destination(identity, Direction::In, DestinationType::Single, "quonet", {"link", "test"}).value();
};

// An Active link with a known key, for the packets that follow the handshake.
Link keyed_link(bool initiator, LinkStatus status = LinkStatus::Active) {
  // The link id becomes 0x30 to 0x3F and the key bytes 1, 4, 7 and so on. Values that differ by
  // position make a swapped or shifted part show up, which a single repeated byte would hide.
  Link link;
  for (std::size_t i = 0; i < 16; ++i) link.link_id.bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  link.initiator = initiator;
  link.status = status;
  LinkTokenKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  link.token_key = key;
  return link;
}

// Gives the bare token (IV, ciphertext, MAC) with no packet header, so the result goes straight to
// the handlers that take a payload. The link must have a token key, since it is dereferenced
// unchecked.
Bytes token_under(const Link& link, ByteView plaintext) {
  return crypto::token_encrypt(*link.token_key, kIv, plaintext).value();
}

// Follows one link from Python's request to its close. The same Link object goes through Handshake
// and Active to Closed, so each step depends on the ones before it, and a failed ASSERT stops the
// test there.
TEST(LinkHandshakeWithPython, PythonInitiatesAndCppResponds) {
  Accepting accepting;
  const std::string dest_hex = to_hex(accepting.destination.destination_hash);
  const Bytes initiator_x = repeated(0x21, 32);
  auto request =
      run_python("link_handshake.py", {"request", dest_hex, to_hex(initiator_x), to_hex(repeated(0x22, 32)), "1064"});
  ASSERT_EQ(request.status, 0);
  const auto request_lines = lines_of(request.out);
  ASSERT_EQ(request_lines.size(), 2u);
  const Bytes request_packet = unhex(request_lines[0]);
  // 86 is the 19-byte header, two 32-byte public keys and 3 signalling bytes.
  ASSERT_EQ(request_packet.size(), 86u);

  auto parsed = unpack_packet(request_packet);
  ASSERT_TRUE(parsed.has_value());
  const LinkId link_id{link_id_from_request(request_packet)};
  EXPECT_EQ(to_hex(link_id.bytes), request_lines[1]);

  // The responder's key material comes from these fixed bytes, so the proof and the derived token
  // key are the same on each run.
  FixedRandom responder_random(concat({repeated(0x41, 32), repeated(0x42, 32), Bytes{0, 0, 0, 7}}));
  // The request signals 1064 and the responder passes 1200 as its own limit. The link ends up with
  // 1064, which the proof then carries back and Python reports on its second line.
  auto link =
      validate_link_request(packet_payload(*parsed), link_id, parsed->destination_hash, responder_random, 1200u);
  ASSERT_TRUE(link.has_value()) << debug_text(link.error());
  EXPECT_EQ(link->mtu, 1064u);

  auto proof = build_link_proof(*link, accepting.destination);
  ASSERT_TRUE(proof.has_value()) << debug_text(proof.error());
  // 118 is the 19-byte header, a 64-byte signature, the responder's 32-byte X25519 key and 3
  // signalling bytes. Building the proof also derives the token key and moves the link to
  // Handshake.
  EXPECT_EQ(proof->size(), 118u);
  EXPECT_EQ(link->status, LinkStatus::Handshake);
  ASSERT_TRUE(link->token_key.has_value());
  // Stored so that the later check means something: the accepted RTT packet has to clear it.
  set_stored_proof(*link, *proof);

  const Bytes message = repeated(0x5C, 40);
  FixedRandom iv_random(kIv);
  // The link is still in Handshake here, yet a data packet can be built. That differs from
  // link_encrypt and frame_link_packet, which LinkStateRefusals holds to Active.
  auto data = build_link_data_packet(*link, message, PacketContext::None, iv_random);
  ASSERT_TRUE(data.has_value());

  // Python takes the initiator's part with the same X25519 secret as in the request. It answers
  // with five lines: token key, MTU, decrypted message, RTT packet and close packet.
  auto finished =
      run_python("link_handshake.py", {"finish", to_hex(accepting.identity.ed25519_public_key()), to_hex(initiator_x),
                                       to_hex(link_id.bytes), to_hex(*proof), to_hex(*data), "0.25", to_hex(kIv)});
  ASSERT_EQ(finished.status, 0) << "Python refused the proof";
  const auto lines = lines_of(finished.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], to_hex(*link->token_key));
  EXPECT_EQ(lines[1], "1064");
  EXPECT_EQ(lines[2], to_hex(message));

  // The capture has to exist before the RTT packet is handled, and at Debug level, or the one
  // record checked below would be missed.
  quonet_test::LogCapture capture(log::Level::Debug);
  auto rtt = handle_rtt_packet(*link, payload_of(unhex(lines[3])));
  ASSERT_TRUE(rtt.has_value()) << debug_text(rtt.error());
  // 0.25 is exact in binary, so plain equality holds. It is kept as 250000 microseconds and logged
  // as 250 milliseconds.
  EXPECT_EQ(*rtt, 0.25);
  EXPECT_EQ(link->rtt_us, 250000u);
  EXPECT_EQ(link->status, LinkStatus::Active);
  EXPECT_FALSE(link->stored_proof.has_value());
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto& record = capture.lines()[0];
  EXPECT_EQ(record.target, "quonet_core::link");
  EXPECT_EQ(record.level, log::Level::Debug);
  EXPECT_EQ(record.text, "link: handshake RTT measured");
  EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{{"rtt_ms", "250"}}));

  // Closing both ways: Python opens ours, we accept Python's.
  FixedRandom close_random(kIv);
  // Building a close packet leaves the link's status alone. It is still Active afterwards, which
  // lets the same link go on to accept Python's close packet.
  auto close = build_link_close_packet(*link, close_random);
  ASSERT_TRUE(close.has_value());
  auto opened = run_python("link_packet.py", {"open", to_hex(*link->token_key), to_hex(*close)});
  ASSERT_EQ(opened.status, 0);
  // The lines are flags, hops, link id, context and decrypted body. The body repeats the link id,
  // and that is what proves the sender holds the link's key.
  EXPECT_EQ(lines_of(opened.out),
            (std::vector<std::string>{"0c", "00", to_hex(link_id.bytes), "fc", to_hex(link_id.bytes)}));
  ASSERT_TRUE(verify_link_close(*link, payload_of(unhex(lines[4]))).has_value());
  EXPECT_EQ(link->status, LinkStatus::Closed);
}

// The roles are swapped: C++ builds the request and checks the proof. Each round runs the whole
// exchange with a new link, once with an MTU in the proof and once without.
TEST(LinkHandshakeWithPython, CppInitiatesAndPythonResponds) {
  Accepting accepting;
  const Hash16 transport_id = to_array<16>(repeated(0x7E, 16));
  struct Case {
    const char* proof_mtu;
    std::uint32_t expected_mtu;
  };
  // With "none" the link ends at 500 although the request signalled 1200: the MTU comes from what
  // the proof confirms, not from what was asked for.
  for (const Case c : {Case{"1200", 1200}, Case{"none", 500}}) {
    SCOPED_TRACE(c.proof_mtu);
    Link link;
    link.initiator = true;
    link.destination_hash = accepting.destination.destination_hash;
    link.peer_signing_key = accepting.identity.ed25519_public_key();
    link.phase = LinkPhase::pending_outgoing(1000);
    FixedRandom keys(concat({repeated(0x51, 32), repeated(0x52, 32)}));
    regenerate_link_keys(link, keys);

    // The hop count of 9 is passed on purpose and must not reach the link, because no transport id
    // is given. The routed call below passes 3, and that one is kept.
    auto direct = build_link_request_packet(link, std::nullopt, 9, true, 1200);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(link.hops, 0u) << "only the routed form sets the hops";
    const LinkId direct_id = link.link_id;
    auto routed = build_link_request_packet(link, transport_id, 3, true, 1200);
    ASSERT_TRUE(routed.has_value());
    // 102 is the 86 bytes of the direct request plus the 16-byte transport id.
    EXPECT_EQ(routed->size(), 102u);
    EXPECT_EQ(link.hops, 3u);
    EXPECT_EQ(link.link_id, direct_id) << "the transport id is not part of the link id";

    const std::string dest_hex = to_hex(link.destination_hash);
    // Both forms are compared byte for byte with Python's. The single link id in the link has to
    // match for both, since the second build must not change it.
    for (const auto& [packet, via] : {std::pair{*direct, std::string()}, std::pair{*routed, to_hex(transport_id)}}) {
      std::vector<std::string> args{"request", dest_hex, to_hex(repeated(0x51, 32)), to_hex(repeated(0x52, 32)),
                                    "1200"};
      if (!via.empty()) args.push_back(via);
      auto expected = run_python("link_handshake.py", args);
      ASSERT_EQ(expected.status, 0);
      const auto lines = lines_of(expected.out);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(to_hex(packet), lines[0]);
      EXPECT_EQ(to_hex(link.link_id.bytes), lines[1]);
    }

    const Bytes message = repeated(0x99, 33);
    // Python answers the routed request with the lines link id, proof packet, token key and an
    // encrypted data packet.
    auto answer =
        run_python("link_handshake.py", {"respond", to_hex(*routed), to_hex(accepting.private_key),
                                         to_hex(repeated(0x61, 32)), c.proof_mtu, to_hex(message), to_hex(kIv)});
    ASSERT_EQ(answer.status, 0);
    const auto lines = lines_of(answer.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], to_hex(link.link_id.bytes));

    auto verified = verify_link_proof(link, payload_of(unhex(lines[1])));
    ASSERT_TRUE(verified.has_value()) << debug_text(verified.error());
    EXPECT_EQ(link.status, LinkStatus::Active);
    EXPECT_EQ(link.mtu, c.expected_mtu);
    EXPECT_EQ(to_hex(*link.token_key), lines[2]);
    // The one-time X25519 secret is used up by the key exchange, so a verified link no longer
    // holds it and cannot process a second proof with it.
    EXPECT_FALSE(link.own_x25519_private.has_value());
    EXPECT_EQ(link.peer_x25519_public, x25519_public_from_private(to_array<32>(repeated(0x61, 32))));

    // The buffer must hold the padded text, not just the message: 33 bytes are padded to 48 before
    // encryption. link_decrypt returns the true length, and the buffer is cut to that.
    Bytes plaintext(500);
    auto len = link_decrypt(link, payload_of(unhex(lines[3])), plaintext);
    ASSERT_TRUE(len.has_value());
    plaintext.resize(*len);
    EXPECT_EQ(plaintext, message);
  }
}

TEST(LinkRequestPacket, SignallingIsOutsideTheIdAndLargeMtusAreNotMasked) {
  Link link;
  link.initiator = true;
  FixedRandom keys(concat({repeated(0x01, 32), repeated(0x02, 32)}));
  regenerate_link_keys(link, keys);
  // With signalling off, the 9999 is ignored and the packet still ends in three bytes, which state
  // the default MTU.
  auto unsignalled = build_link_request_packet(link, std::nullopt, 0, false, 9999);
  ASSERT_TRUE(unsignalled.has_value());
  // The top three bits of the 24 are the mode and the low 21 the MTU: 0x2001f4 is mode 1 with
  // 0x1f4 = 500.
  EXPECT_EQ(to_hex(ByteView(*unsignalled).last(3)), "2001f4");
  // Without its last three bytes the request gives the same link id, so a change to the signalling
  // on the way would not change the id.
  const Bytes bare(unsignalled->begin(), unsignalled->end() - 3);
  EXPECT_EQ(link_id_from_request(bare), link.link_id.bytes);

  // 2^21 + 600 would mask to 600; the largest signallable MTU goes out instead.
  auto big = build_link_request_packet(link, std::nullopt, 0, true, (1u << 21) + 600);
  ASSERT_TRUE(big.has_value());
  // 0x3fffff is mode 1 with all 21 MTU bits set, which is 2097151.
  EXPECT_EQ(to_hex(ByteView(*big).last(3)), "3fffff");

  Link keyless;
  EXPECT_EQ(build_link_request_packet(keyless, std::nullopt, 0, false, 0).error(), LinkError::Kind::InvalidState);
}

// An initiator link waiting for its proof, and proofs signed as a responder
// would sign them, with any signalling bytes.
class LinkProofs : public ::testing::Test {
 protected:
  // The link id is overwritten with 0xC0 to 0xCF after the keys are made, so no request has to be
  // built first. proof() signs over this id, so both must come from the same link.
  LinkProofs() {
    link.initiator = true;
    link.peer_signing_key = accepting.identity.ed25519_public_key();
    FixedRandom keys(concat({repeated(0x71, 32), repeated(0x72, 32)}));
    regenerate_link_keys(link, keys);
    for (std::size_t i = 0; i < 16; ++i) link.link_id.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
  }

  // The signature covers link id, responder X25519 key, responder Ed25519 key and signalling, in
  // that order, but the payload carries only signature, X25519 key and signalling. The verifier
  // has to supply the id and the signing key itself. The length is 96 bytes without signalling and
  // 99 with it.
  Bytes proof(ByteView signalling) const {
    const Bytes signed_data =
        concat({link.link_id.bytes, responder_x, accepting.identity.ed25519_public_key(), signalling});
    const Signature signature = identity_sign(accepting.identity, signed_data).value();
    return concat({signature, responder_x, signalling});
  }

  Accepting accepting;
  Link link;
  X25519Key responder_x = x25519_public_from_private(to_array<32>(repeated(0x73, 32)));
};

TEST_F(LinkProofs, SignallingMtuAndRefusals) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::uint32_t> mtu;  // none: refused
    LinkError error = LinkError::Kind::InvalidProof;
    // True where the refusal comes after the signature has passed. By then the one-time secret has
    // been taken out of the link, although nothing else in it has changed.
    bool secret_taken = false;
  };
  // Byte 5 lies in the 64-byte signature, so one flipped bit there spoils the signature and leaves
  // the length and the signalling bytes as they were.
  Bytes forged = proof(Bytes{0x20, 0x01, 0xF4});
  forged[5] ^= 1;
  // 0x40 sets the mode bits to 2, while 0x20 is mode 1. MTU 0 counts as not stated and gives 500;
  // 0x53 is 83, one below the lowest accepted value, and 0x54 is 84. The 97-byte payload is
  // neither 96 nor 99 bytes long and is refused with the secret still in place.
  const Case cases[] = {
      {"mode 2", proof(Bytes{0x40, 0x01, 0xF4}), std::nullopt, LinkError::Kind::InvalidProof, true},
      {"MTU 0", proof(Bytes{0x20, 0x00, 0x00}), 500u},
      {"MTU 83", proof(Bytes{0x20, 0x00, 0x53}), std::nullopt, LinkError::mtu_below_floor(83), true},
      {"MTU 84", proof(Bytes{0x20, 0x00, 0x54}), 84u},
      {"MTU 2000, not clamped", proof(Bytes{0x20, 0x07, 0xD0}), 2000u},
      {"no signalling", proof(Bytes{}), 500u},
      {"forged signature", forged, std::nullopt},
      {"97 bytes", concat({proof(Bytes{}), Bytes{0x20}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, because verification changes the link, in some cases even when it
    // refuses.
    Link l = link;
    auto result = verify_link_proof(l, c.payload);
    if (c.mtu) {
      ASSERT_TRUE(result.has_value()) << debug_text(result.error());
      EXPECT_EQ(l.mtu, *c.mtu);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_text(result.error());
    // A refused proof leaves the link Pending, with no token key, no peer key and the MTU still at
    // its default of 500.
    EXPECT_EQ(l.status, LinkStatus::Pending);
    EXPECT_FALSE(l.token_key.has_value());
    EXPECT_FALSE(l.peer_x25519_public.has_value());
    EXPECT_EQ(l.mtu, 500u);
    EXPECT_EQ(l.own_x25519_private.has_value(), !c.secret_taken);
  }
  // The text must name both the offending MTU and the floor it missed.
  EXPECT_NE(display_text(LinkError::mtu_below_floor(83)).find("83"), std::string::npos);
  EXPECT_NE(display_text(LinkError::mtu_below_floor(83)).find("84"), std::string::npos);
}

// The proof is valid in all three cases, so each refusal comes from the one field altered on the
// copy: status, peer signing key or own secret. Each has its own error kind.
TEST_F(LinkProofs, StateAndKeysBeforeTheSignature) {
  const Bytes good = proof(Bytes{});
  Link active = link;
  active.status = LinkStatus::Active;
  EXPECT_EQ(verify_link_proof(active, good).error(), LinkError::Kind::InvalidState);
  Link unknown_destination = link;
  unknown_destination.peer_signing_key.reset();
  EXPECT_EQ(verify_link_proof(unknown_destination, good).error(), LinkError::Kind::NoDestination);
  Link secretless = link;
  secretless.own_x25519_private.reset();
  EXPECT_EQ(verify_link_proof(secretless, good).error(), LinkError::Kind::KeyExchangeFailed);
}

// build_link_proof needs a responder in Pending, a peer X25519 key and a destination that can
// sign. Each case takes one of these away and expects status and token key to be as before.
TEST(LinkProofBuilding, RefusalsLeaveTheResponderPending) {
  Accepting accepting;
  Link responder;
  responder.peer_x25519_public = x25519_public_from_private(to_array<32>(repeated(0x05, 32)));
  FixedRandom keys(concat({repeated(0x06, 32), repeated(0x07, 32)}));
  regenerate_link_keys(responder, keys);

  Destination public_only = accepting.destination;
  // This identity can verify but not sign, and it gives the same NoIdentity error as having no
  // identity at all.
  public_only.identity = identity_from_public_key(get_public_key(accepting.identity)).value();
  Destination no_identity = accepting.destination;
  no_identity.identity.reset();
  Link handshake = responder;
  handshake.status = LinkStatus::Handshake;
  Link initiator = responder;
  initiator.initiator = true;
  Link no_peer = responder;
  no_peer.peer_x25519_public.reset();

  struct Case {
    const char* name;
    Link link;
    const Destination* destination;
    LinkError error;
  };
  // The cases hold their own copies of the link but only pointers to the destinations, so those
  // locals must stay alive until the loop ends. The array is not const because build_link_proof
  // takes a link it may change.
  Case cases[] = {
      {"public-only identity", responder, &public_only, LinkError::Kind::NoIdentity},
      {"no identity", responder, &no_identity, LinkError::Kind::NoIdentity},
      {"already in handshake", handshake, &accepting.destination, LinkError::Kind::InvalidState},
      {"initiator", initiator, &accepting.destination, LinkError::Kind::InvalidState},
      {"no peer key", no_peer, &accepting.destination, LinkError::Kind::KeyExchangeFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkStatus before = c.link.status;
    EXPECT_EQ(build_link_proof(c.link, *c.destination).error(), c.error);
    EXPECT_EQ(c.link.status, before);
    EXPECT_FALSE(c.link.token_key.has_value());
  }
}

TEST(LinkRtt, ValuesAndTokenFailures) {
  // Encodes a double as MessagePack does: the marker 0xCB, then eight bytes from high to low. 0.25
  // becomes CB 3F D0 followed by six zero bytes.
  auto float64 = [](double v) {
    Bytes out{0xCB};
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return out;
  };
  const Link base = keyed_link(false, LinkStatus::Handshake);
  Bytes bad_mac = token_under(base, float64(0.5));
  // The MAC is the last 32 bytes of the token, so flipping a bit of the final byte spoils the MAC
  // and leaves the ciphertext whole.
  bad_mac.back() ^= 1;
  Bytes cut_block = token_under(base, float64(0.5));
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<double> rtt;
    std::optional<std::uint64_t> rtt_us;
    LinkError error = LinkError::Kind::InvalidRtt;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nine bytes of plaintext pad to one 16-byte block, so the smallest token is 16 + 16 + 32 = 64
  // bytes, and 63 fails on length before any MAC check. The float 32 case keeps all nine bytes and
  // changes only the marker. An accepted value must be finite and above zero, and is capped at
  // 3600 seconds.
  const Case cases[] = {
      {"0.25 s", token_under(base, float64(0.25)), 0.25, 250000u},
      {"7200 s is an hour", token_under(base, float64(7200.0)), 3600.0, 3600000000u},
      {"trailing bytes ignored", token_under(base, concat({float64(1.5), Bytes{0xC0}})), 1.5, 1500000u},
      {"zero", token_under(base, float64(0.0)), std::nullopt, std::nullopt},
      {"negative", token_under(base, float64(-1.0)), std::nullopt, std::nullopt},
      {"NaN", token_under(base, float64(nan)), std::nullopt, std::nullopt},
      {"infinite", token_under(base, float64(std::numeric_limits<double>::infinity())), std::nullopt, std::nullopt},
      {"float 32 marker", token_under(base, concat({Bytes{0xCA}, ByteView(float64(0.5)).subspan(1)})), std::nullopt,
       std::nullopt},
      {"8 bytes", token_under(base, ByteView(float64(0.5)).first(8)), std::nullopt, std::nullopt},
      {"bad MAC", bad_mac, std::nullopt, std::nullopt, LinkError::Kind::InvalidProof},
      {"63 bytes", Bytes(63, 0), std::nullopt, std::nullopt, LinkError::Kind::KeyExchangeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = base;
    // A placeholder proof lets each case show the difference: success drops it, while a refusal
    // keeps it and leaves the link in Handshake with no round-trip time.
    link.stored_proof = Bytes{1, 2, 3};
    auto result = handle_rtt_packet(link, c.payload);
    if (c.rtt) {
      ASSERT_TRUE(result.has_value()) << debug_text(result.error());
      EXPECT_EQ(*result, *c.rtt);
      EXPECT_EQ(link.rtt_us, c.rtt_us);
      EXPECT_EQ(link.status, LinkStatus::Active);
      EXPECT_FALSE(link.stored_proof.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_text(result.error());
    EXPECT_EQ(link.status, LinkStatus::Handshake);
    EXPECT_FALSE(link.rtt_us.has_value());
    EXPECT_TRUE(link.stored_proof.has_value());
  }
}

// A close is accepted only on an Active or Stale link, and only if the decrypted body is exactly
// its 16-byte id. On refusal the status stays what it was.
TEST(LinkClose, OnlyTheLinkIdClosesTheLink) {
  const Link base = keyed_link(true);
  Bytes other_id(base.link_id.bytes.begin(), base.link_id.bytes.end());
  other_id[15] ^= 1;
  Bytes bad_mac = token_under(base, base.link_id.bytes);
  // Byte 20 is past the 16-byte IV, inside the ciphertext. The MAC covers that part too, so the
  // change is found without touching the tag.
  bad_mac[20] ^= 1;
  struct Case {
    const char* name;
    LinkStatus status;
    Bytes payload;
    std::optional<LinkError> error;
  };
  // The 17-byte case starts with the right id, so it shows that the whole body is compared and not
  // just a prefix. The 48-byte payload is too short for any token and gives a different error from
  // a failed MAC.
  const Case cases[] = {
      {"active", LinkStatus::Active, token_under(base, base.link_id.bytes), std::nullopt},
      {"stale", LinkStatus::Stale, token_under(base, base.link_id.bytes), std::nullopt},
      {"another id", LinkStatus::Active, token_under(base, other_id), LinkError::Kind::InvalidProof},
      {"17 bytes", LinkStatus::Active, token_under(base, concat({base.link_id.bytes, Bytes{0}})),
       LinkError::Kind::InvalidProof},
      {"bad MAC", LinkStatus::Active, bad_mac, LinkError::Kind::InvalidProof},
      {"short", LinkStatus::Active, Bytes(48, 0), LinkError::Kind::KeyExchangeFailed},
      {"handshake", LinkStatus::Handshake, token_under(base, base.link_id.bytes), LinkError::Kind::InvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = base;
    link.status = c.status;
    auto result = verify_link_close(link, c.payload);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(link.status, LinkStatus::Closed);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << debug_text(result.error());
      EXPECT_EQ(link.status, c.status);
    }
  }
}

TEST(LinkDecrypt, KeyBufferAndCipherFailures) {
  Link link = keyed_link(false);
  const Bytes token = token_under(link, repeated(0x33, 20));
  // The 20-byte text is padded to 32, and the output buffer needs room for all 32. A buffer of 31
  // is refused although the text itself would fit.
  Bytes out(32);
  EXPECT_EQ(link_decrypt(link, token, out).value(), 20u);
  Bytes small(31);
  EXPECT_EQ(link_decrypt(link, token, small).error(), LinkError::Kind::KeyExchangeFailed);
  // A ciphertext that is not whole blocks, under a valid MAC.
  Bytes ragged(token.begin(), token.end() - 32 - 1);
  // The first 32 bytes of the token key are the MAC key. One ciphertext byte is dropped, leaving
  // 31, and the tag is made anew over IV and ciphertext, so the MAC passes and the failure comes
  // from the cipher step.
  const Hash32 tag = crypto::hmac_sha256(ByteView(*link.token_key).first(32), ragged);
  ragged.insert(ragged.end(), tag.begin(), tag.end());
  EXPECT_EQ(link_decrypt(link, ragged, out).error(), LinkError::Kind::KeyExchangeFailed);
  link.token_key.reset();
  EXPECT_EQ(link_decrypt(link, token, out).error(), LinkError::Kind::InvalidState);
}

TEST(LinkPacketFraming, KeepaliveFramesAndDataProofs) {
  Link initiator = keyed_link(true);
  Link responder = keyed_link(false, LinkStatus::Stale);
  const std::string id_hex = to_hex(initiator.link_id.bytes);
  // The one-byte body tells the two sides apart: ff from the initiator, fe from the responder. The
  // responder is Stale here, and keepalives must still go out in that state.
  EXPECT_EQ(to_hex(build_keepalive_packet(initiator).value()), "0c00" + id_hex + "faff");
  EXPECT_EQ(to_hex(build_keepalive_packet(responder).value()), "0c00" + id_hex + "fafe");

  const Bytes body{0xAB, 0xCD};
  // With context None the first byte is 0c for data and 0f for a proof. Any other context tested
  // here, even the unnamed 0x42, adds the flag 0x20 and gives 2c or 2f. Keepalive and close
  // packets are built apart and keep 0c despite their own context bytes.
  EXPECT_EQ(to_hex(frame_link_packet(initiator, body, PacketContext::None).value()), "0c00" + id_hex + "00abcd");
  EXPECT_EQ(to_hex(frame_link_packet(initiator, body, PacketContext::Request).value()), "2c00" + id_hex + "09abcd");
  EXPECT_EQ(to_hex(frame_link_proof_packet(initiator, body, PacketContext::None).value()), "0f00" + id_hex + "00abcd");
  EXPECT_EQ(to_hex(frame_link_proof_packet(initiator, body, PacketContext::ResourcePrf).value()),
            "2f00" + id_hex + "05abcd");
  EXPECT_EQ(to_hex(frame_link_packet(initiator, body, static_cast<PacketContext>(0x42)).value()),
            "2c00" + id_hex + "42abcd");

  // The initiator proves with its own signing key; Python checks the signature.
  FixedRandom keys(concat({repeated(0x0A, 32), repeated(0x0B, 32)}));
  regenerate_link_keys(initiator, keys);
  const Hash32 proven = to_array<32>(repeated(0xE1, 32));
  auto proof = build_link_data_proof(initiator, proven, *initiator.own_signing_key);
  ASSERT_TRUE(proof.has_value());
  // 115 is the 19-byte header, the 32-byte hash being proven and a 64-byte signature over that
  // hash.
  ASSERT_EQ(proof->size(), 115u);
  EXPECT_EQ(to_hex(ByteView(*proof).first(19)), "0f00" + id_hex + "00");
  auto checked = run_python_code(
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "p = bytes.fromhex(sys.stdin.read().strip())[19:]\n"
      "Ed25519PrivateKey.from_private_bytes(bytes([0x0B]) * 32).public_key().verify(p[32:], p[:32])\n"
      "print(p[:32].hex())\n",
      to_hex(*proof));
  ASSERT_EQ(checked.status, 0) << "Python refused the data proof signature";
  EXPECT_EQ(trimmed(checked.out), to_hex(proven));

  responder.peer_signing_key = initiator.own_signing_key->public_key();
  // The view points into proof, which stays alive until the end of the test. Its 96 bytes are
  // split as hash, then signature, so the 95-byte prefix fails on length and byte 40 falls inside
  // the signature.
  const ByteView proof_payload = payload_of(*proof);
  EXPECT_TRUE(verify_link_data_proof(responder, proof_payload, proven));
  Hash32 other = proven;
  other[0] ^= 1;
  EXPECT_FALSE(verify_link_data_proof(responder, proof_payload, other));
  EXPECT_FALSE(verify_link_data_proof(responder, proof_payload.first(95), proven));
  Bytes tampered(proof_payload.begin(), proof_payload.end());
  tampered[40] ^= 1;
  EXPECT_FALSE(verify_link_data_proof(responder, tampered, proven));
  // Without a peer signing key the check gives false and not an error, even for a proof that
  // passed a moment ago.
  responder.peer_signing_key.reset();
  EXPECT_FALSE(verify_link_data_proof(responder, proof_payload, proven));
}

// One good proof is checked first, then the same proof with one thing wrong: the expected hash, a
// byte of the proof, the identity or the length. An extra byte at the end is enough for a refusal.
TEST(PacketProofs, OnlyTheIdentitysProofOfTheHashVerifies) {
  Accepting accepting;
  const Hash32 hash = to_array<32>(repeated(0x44, 32));
  const PacketProof proof = sign_packet_proof(accepting.identity, hash).value();
  Hash32 other = hash;
  other[31] ^= 1;
  Bytes tampered(proof.begin(), proof.end());
  tampered[95] ^= 1;
  SeededRandom random(5);
  const Identity stranger = generate_identity(random);
  EXPECT_TRUE(verify_packet_proof(accepting.identity, proof, hash));
  EXPECT_FALSE(verify_packet_proof(accepting.identity, proof, other));
  EXPECT_FALSE(verify_packet_proof(accepting.identity, tampered, hash));
  EXPECT_FALSE(verify_packet_proof(stranger, proof, hash));
  EXPECT_FALSE(verify_packet_proof(accepting.identity, concat({proof, Bytes{0}}), hash));
}

TEST(LinkStateRefusals, OperationsOutsideTheirStatuses) {
  enum class Op { Encrypt, Keepalive, Frame, FrameProof, DataProof, RttPacket, ClosePacket };
  SeededRandom seeded(9);
  const SigningKey signer = signing_key_from_seed(to_array<32>(repeated(0x0C, 32)));
  // Takes the link as const, so none of these operations can change its status. Only success or
  // the error kind is looked at, which is why one seeded random source can serve all calls.
  auto run = [&](Op op, const Link& link) -> std::expected<Bytes, LinkError> {
    switch (op) {
      case Op::Encrypt:
        return link_encrypt(link, Bytes{1}, PacketContext::None, seeded);
      case Op::Keepalive:
        return build_keepalive_packet(link);
      case Op::Frame:
        return frame_link_packet(link, Bytes{1}, PacketContext::None);
      case Op::FrameProof:
        return frame_link_proof_packet(link, Bytes{1}, PacketContext::None);
      case Op::DataProof:
        return build_link_data_proof(link, Hash32{}, signer);
      case Op::RttPacket:
        return build_rtt_packet(link, seeded, 0.5);
      case Op::ClosePacket:
        return build_link_close_packet(link, seeded);
    }
    // Reached only if an operation has no case above. No test expects Busy, so such a gap would
    // fail at every status instead of passing unseen.
    return std::unexpected(LinkError::Kind::Busy);
  };
  struct Case {
    Op op;
    const char* name;
    std::vector<LinkStatus> allowed;
  };
  using S = LinkStatus;
  // Stale still permits keepalive and close, while everything that carries data or proofs needs
  // Active. A new status has to be added to the loop below as well, or it goes unchecked.
  const Case cases[] = {
      {Op::Encrypt, "link_encrypt", {S::Active}},
      {Op::Keepalive, "keepalive", {S::Active, S::Stale}},
      {Op::Frame, "frame", {S::Active}},
      {Op::FrameProof, "frame proof", {S::Active}},
      {Op::DataProof, "data proof", {S::Active}},
      {Op::RttPacket, "RTT packet", {S::Active}},
      {Op::ClosePacket, "close packet", {S::Active, S::Stale}},
  };
  for (const auto& c : cases) {
    for (S status : {S::Pending, S::Handshake, S::Active, S::Stale, S::Closed}) {
      SCOPED_TRACE(testing::Message() << c.name << " on " << debug_text(status));
      const bool allowed = std::find(c.allowed.begin(), c.allowed.end(), status) != c.allowed.end();
      auto result = run(c.op, keyed_link(true, status));
      EXPECT_EQ(result.has_value(), allowed);
      if (!allowed) {
        EXPECT_EQ(result.error(), LinkError::Kind::InvalidState);
      }
    }
  }
  // Keyless links send nothing encrypted, whatever their status.
  Link keyless = keyed_link(true);
  keyless.token_key.reset();
  EXPECT_EQ(run(Op::Encrypt, keyless).error(), LinkError::Kind::InvalidState);
  // The handshake steps outside theirs.
  Link active = keyed_link(false);
  // 80 bytes are more than the 64-byte minimum for a token, so it is not the length that causes
  // the refusal. Handling an RTT packet needs all three of responder role, Handshake status and a
  // token key, and each call here lacks one.
  EXPECT_EQ(handle_rtt_packet(active, Bytes(80, 0)).error(), LinkError::Kind::InvalidState);
  Link initiator_handshake = keyed_link(true, S::Handshake);
  EXPECT_EQ(handle_rtt_packet(initiator_handshake, Bytes(80, 0)).error(), LinkError::Kind::InvalidState);
  Link keyless_handshake = keyed_link(false, S::Handshake);
  keyless_handshake.token_key.reset();
  EXPECT_EQ(handle_rtt_packet(keyless_handshake, Bytes(80, 0)).error(), LinkError::Kind::InvalidState);
}

TEST(LinkTiming, KeepaliveFromRttAndConfiguration) {
  struct Case {
    std::optional<std::uint64_t> configured;
    double rtt;
    std::uint64_t keepalive;
  };
  // Unless an interval is configured, keepalive is rtt x 360 / 1.75, cut to whole seconds and held
  // between 5 and 360; NaN gives 360. A configured value overrides the measured one but still
  // obeys the floor, so 2 becomes 5. The stale time is twice the result.
  const Case cases[] = {
      {std::nullopt, 0.01, 5},    // 2.06 s, raised to the floor
      {std::nullopt, 1.0, 205},   // 360 / 1.75 = 205.71
      {std::nullopt, 1.75, 360},  // exactly the ceiling
      {std::nullopt, 3.0, 360},   // 617 s, capped
      {std::nullopt, std::numeric_limits<double>::quiet_NaN(), 360},
      {2, 3.0, 5},
      {100, 0.01, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt << " " << c.configured.value_or(0));
    Link link;
    set_keepalive_interval(link, c.configured);
    update_keepalive_from_rtt(link, c.rtt);
    EXPECT_EQ(link.keepalive_s, c.keepalive);
    EXPECT_EQ(link.stale_s, 2 * c.keepalive);
  }
  Link link;
  // With neither a setting nor a measurement the keepalive sits at its ceiling.
  set_keepalive_interval(link, std::nullopt);
  EXPECT_EQ(link.keepalive_s, 360u);
  EXPECT_EQ(link.stale_s, 720u);
  set_keepalive_interval(link, 3);
  // The configured value is stored as given, 3, while the floor is applied only to the effective
  // keepalive.
  EXPECT_EQ(link.keepalive_interval, 3u);
  EXPECT_EQ(link.keepalive_s, 5u);
  EXPECT_EQ(link.stale_s, 10u);
}

TEST(LinkTiming, RttResendAndEstablishmentTimes) {
  struct Rtt {
    std::optional<std::uint64_t> rtt_us;
    std::uint64_t effective;
    std::uint64_t resend;
  };
  // Microseconds are cut to milliseconds with a minimum of 1, so 999 gives 1; an unmeasured link
  // counts as 500. The resend interval is three times that, at least 10000: 3 x 3333 = 9999 is
  // raised, and 3 x 3334 = 10002 is the first above.
  for (const Rtt r : {Rtt{std::nullopt, 500, 10000}, Rtt{999, 1, 10000}, Rtt{3333999, 3333, 10000},
                      Rtt{3334000, 3334, 10002}, Rtt{60000000, 60000, 180000}}) {
    SCOPED_TRACE(r.rtt_us.value_or(0));
    Link link;
    link.rtt_us = r.rtt_us;
    EXPECT_EQ(effective_rtt_ms(link), r.effective);
    EXPECT_EQ(rtt_resend_interval_ms(link), r.resend);
  }

  struct Establishment {
    bool initiator;
    std::uint8_t hops;
    std::uint64_t first_hop_ms;
    std::uint16_t jitter;
    std::uint64_t expected;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For an initiator the sum is hops x 6000, plus the first-hop time, plus 6000. Jitter is in
  // thousandths and added on top, so 100 means ten percent. In the last row the sum cannot fit in
  // 64 bits and stays at the maximum; wrapping round would give a very short timeout.
  const Establishment cases[] = {
      {false, 1, 0, 250, 75000},    // (6000 + 54000) x 1.25
      {true, 3, 0, 0, 24000},       // 3 x 6000 + 6000
      {false, 0, 0, 0, 60000},      // hops count at least 1
      {true, 1, 2500, 100, 15950},  // (6000 + 2500 + 6000) x 1.1
      {true, 1, 999, 7, 13089},     // 12999 + 90.993 truncated
      {true, 1, kMax, 250, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initiator << " " << int{c.hops} << " " << c.first_hop_ms << " " << c.jitter);
    Link link;
    link.initiator = c.initiator;
    link.hops = c.hops;
    link.first_hop_timeout_ms = c.first_hop_ms;
    link.timeout_jitter_permille = c.jitter;
    EXPECT_EQ(establishment_timeout_ms(link), c.expected);
  }
}

TEST(LinkRecord, MduAllowancesAndPacketCache) {
  // The values fit this sum: take 68 bytes off the MTU, round down to whole 16-byte blocks, then
  // take off one for the padding. 500 - 68 = 432, exactly 27 blocks, gives 431; 1132 rounds down
  // to 1120 and gives 1119. At 83 no whole block is left and the result is 0, not an underflow,
  // which makes 84 the lowest useful MTU.
  EXPECT_EQ(link_mdu(500), 431u);
  EXPECT_EQ(link_mdu(84), 15u);
  EXPECT_EQ(link_mdu(83), 0u);
  EXPECT_EQ(link_mdu(1200), 1119u);

  Link link;
  // The allowances only go up: the later 10 does not lower the 40, and raising one leaves the
  // other alone.
  raise_link_delay_allowance_a(link, 40);
  raise_link_delay_allowance_a(link, 10);
  raise_link_delay_allowance_b(link, 7);
  EXPECT_EQ(link.delay_allowance_a, 40u);
  EXPECT_EQ(link.delay_allowance_b, 7u);

  const Hash32 first = to_array<32>(repeated(0x01, 32));
  // Insert returns the entry it replaced, or nothing for a new hash. Lookup gives a pointer to the
  // stored packet, or null when the hash is unknown.
  EXPECT_FALSE(packet_cache_insert(link, first, Bytes{1}).has_value());
  EXPECT_EQ(packet_cache_insert(link, first, Bytes{2}), Bytes{1});
  ASSERT_NE(packet_cache_lookup(link, first), nullptr);
  EXPECT_EQ(*packet_cache_lookup(link, first), Bytes{2});
  EXPECT_EQ(packet_cache_lookup(link, to_array<32>(repeated(0x02, 32))), nullptr);

  // The channel is made once, from the round trip of its first use.
  EXPECT_FALSE(link.channel.has_value());
  Channel& channel = ensure_channel(link, 300);
  EXPECT_EQ(channel.srtt_ms, 300.0);
  // Marks the channel through the returned reference. Finding the 7 again on the next call shows
  // that the same channel came back, and that the later round trip of 40 did not reset it.
  channel.next_tx_seq = 7;
  EXPECT_EQ(ensure_channel(link, 40).next_tx_seq, 7);
  EXPECT_EQ(link.channel->srtt_ms, 300.0);

  // Clearing the outgoing resource ends its transfer: the source goes too.
  auto source = resource::new_resource_source(Bytes(10, 0x55), std::nullopt, false);
  ASSERT_TRUE(source.has_value());
  set_resource_source(link, *source);
  // Setting a resource keeps the source already stored; only clearing it with nullopt removes
  // both.
  set_outgoing_resource(link, resource::OutgoingResource{});
  EXPECT_TRUE(link.resource_source.has_value());
  set_outgoing_resource(link, std::nullopt);
  EXPECT_FALSE(link.resource_source.has_value());
}

}  // namespace
}  // namespace quonet_core::link
