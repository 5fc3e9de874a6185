// Proofs in the transport: matching the node's receipts, delivery, the way
// back through the reverse table and the link table, link proof checks and
// hop corrections, and sending the proof of a received packet.

#include "quonet_core/transport/internal/proofs.h"

#include <gtest/gtest.h>

#include "support/transport_outputs.h"

#include "quonet_core/hash.h"
#include "quonet_core/link/link.h"
#include "quonet_core/transport/internal/path_update.h"
#include "support/link_proof.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/relay_net.h"
#include "support/test_transport.h"

namespace quonet_core::transport {
namespace {

using quonet_test::RelayNet;

// Sixteen equal bytes, so different arguments give different hashes and the value is easy to spot
// in a failing assertion.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// The tag fills the 60-byte payload, so packets made with different tags also have different
// packet hashes. Header fields that are not set here keep the defaults of Packet.
Packet single_packet(const Hash16& destination, std::uint8_t tag) {
  Packet p;
  p.destination_hash = destination;
  p.payload.assign(Bytes(60, tag));
  return p;
}

// The payload is the full 96 bytes, the 32-byte hash followed by the 64-byte signature. The packet
// is addressed to the first 16 bytes of the proven hash, the same key under which the tests store
// receipts and reverse entries. The signer must hold its private key, otherwise value() throws.
Packet explicit_proof(const Identity& signer, const Hash32& proven) {
  const PacketProof proof = sign_packet_proof(signer, proven).value();
  return new_proof_packet(to_array<16>(ByteView(proven)), proof);
}

// subspan(32) cuts the hash off and leaves the 64-byte signature. The receiver then has only the
// packet's 16-byte destination to tell which hash was signed.
Packet implicit_proof(const Identity& signer, const Hash32& proven) {
  const PacketProof proof = sign_packet_proof(signer, proven).value();
  return new_proof_packet(to_array<16>(ByteView(proven)), ByteView(proof).subspan(32));
}

// Compares whole lines, so a log text that gains or loses a word no longer matches.
bool has_line(const quonet_test::LogCapture& logs, std::string_view text) {
  return std::any_of(logs.lines().begin(), logs.lines().end(), [&](const auto& l) { return l.text == text; });
}

// An outside check of a proof as the node would make it: 32-byte hash, then
// an Ed25519 signature of it under the signer's public key.
std::string python_proof_check(const Bytes& proof, const Ed25519Key& key, const Hash32& proven) {
  // The signature is checked over the hash carried inside the proof, and that hash is compared
  // with the expected one afterwards. A good signature of some other hash therefore gives
  // "wrong-hash", while a bad signature or an unusable key ends in the except branch as "invalid".
  static constexpr std::string_view code = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
proof, key, proven = (bytes.fromhex(x) for x in sys.stdin.read().split())
try:
    Ed25519PublicKey.from_public_bytes(key).verify(proof[32:], proof[:32])
    print("valid" if len(proof) == 96 and proof[:32] == proven else "wrong-hash")
except Exception:
    print("invalid")
)";
  auto r = quonet_test::run_python_code(code, to_hex(proof) + " " + to_hex(key) + " " + to_hex(proven));
  EXPECT_EQ(r.status, 0) << r.out;
  return quonet_test::trimmed(r.out);
}

// Follows one packet from A through B to C and its proof back again. The data packet has to go
// first, because passing it on is what makes B store the reverse entry that later leads the proof
// to A.
TEST(Proofs, ProofReturnsThroughTheRelayToTheSendersReceipt) {
  RelayNet net;
  net.announce_c();
  net.give_a_path();
  const Bytes sent = pack_packet(single_packet(net.d(), 0x21)).value();
  // The full hash is what C signs. Its first 16 bytes are the key of A's receipt and of B's
  // reverse entry, and also the destination of the proof.
  const Hash32 hash = packet_hash(sent);
  // The node keeps a receipt of a packet that wants a proof.
  const Receipt receipt{hash, filled(0x0A), net.c_identity.hash(), net.sim.clock.now_ms(), 20'000, RECEIPT_PENDING};
  // The receipt is put into storage by hand, since the test sends ready-packed bytes and plays the
  // part of the node itself.
  net.a.transport.storage.insert_receipt(truncated_packet_hash(sent), receipt);
  net.send_to_d(sent);
  ASSERT_EQ(RelayNet::events_of<ProofRequested>(net.c).size(), 1u);

  net.send(net.c, net.c_b, explicit_proof(net.c_identity, hash));
  auto confirmed = RelayNet::events_of<ProofReceived>(net.a);
  ASSERT_EQ(confirmed.size(), 1u) << net.sim.dump_frames();
  EXPECT_EQ(confirmed[0].receipt, receipt);
  EXPECT_EQ(confirmed[0].receipt_key, truncated_packet_hash(sent));
  EXPECT_EQ(python_proof_check(confirmed[0].proof, net.c_identity.ed25519_public_key(), hash), "valid");
  // One proof consumes the entry, so B has no way back left for a second proof of the same packet.
  EXPECT_EQ(net.b.transport.storage.get_reverse_entry(truncated_packet_hash(sent)), nullptr) << "used up";
  auto relayed = RelayNet::events_of<RelayDecided>(net.b);
  // The first decision belongs to the data packet on its way to C, the second to the proof on its
  // way to A.
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1].outbound_interface, net.b_a);
  EXPECT_EQ(net.a.transport.storage.get_receipt(truncated_packet_hash(sent))->status, RECEIPT_PENDING)
      << "the node, not the transport, confirms the receipt";
  EXPECT_TRUE(net.errors.empty());
}

// The reverse entry is taken out before the arrival interface is compared with the one the packet
// left on. A proof from the wrong side is therefore not relayed and still costs the entry.
TEST(Proofs, ProofFromAnotherInterfaceUsesUpTheReverseEntry) {
  RelayNet net;
  quonet_sim::SimNode& e = net.sim.add_node("E");
  auto [b_e, e_b] = net.sim.link(net.b, e);
  net.announce_c();
  net.give_a_path();
  const Bytes sent = pack_packet(single_packet(net.d(), 0x22)).value();
  const Hash32 hash = packet_hash(sent);
  // With a receipt in place, a proof that did reach A would raise ProofReceived. Without it the
  // check for no such event at the end would show nothing.
  net.a.transport.storage.insert_receipt(truncated_packet_hash(sent),
                                         Receipt{hash, {}, {}, net.sim.clock.now_ms(), 20'000, RECEIPT_PENDING});
  net.send_to_d(sent);
  // Makes sure that the entry existed, so that its absence after E's proof is the work of that
  // proof.
  ASSERT_NE(net.b.transport.storage.get_reverse_entry(truncated_packet_hash(sent)), nullptr);

  // The packet left B towards C; a proof arriving from E is not passed on,
  // and the entry is gone with it.
  net.send(e, e_b, explicit_proof(net.c_identity, hash));
  EXPECT_EQ(net.b.transport.storage.get_reverse_entry(truncated_packet_hash(sent)), nullptr);
  EXPECT_TRUE(net.frames_to(net.a, net.a_b).empty());
  // So C's own proof (here the implicit form, another packet) finds nothing.
  net.send(net.c, net.c_b, implicit_proof(net.c_identity, hash));
  EXPECT_TRUE(net.frames_to(net.a, net.a_b).empty());
  EXPECT_TRUE(RelayNet::events_of<ProofReceived>(net.a).empty());
  EXPECT_EQ(RelayNet::events_of<RelayDecided>(net.b).size(), 1u) << "only the data packet was relayed";
  // A proof that finds no usable reverse entry ends quietly: it is neither relayed nor counted as
  // a drop.
  EXPECT_EQ(net.b.transport.stats.drops.total, 0u);
  EXPECT_TRUE(net.errors.empty());
}

// A transport of its own with five interfaces, for the per-proof rules.
struct ProofFixture : ::testing::Test {
  ManualClock clock{90'000, 1'800'000'000};
  // Must stay above destination_identity, which draws its key from it: members are initialised in
  // the order of their declaration.
  SeededRandom random{51};
  // Optional, so that make() can replace the transport for each case of a loop. Clock and random
  // source live outside it and carry on from case to case.
  std::optional<Transport> transport;
  Identity destination_identity = generate_identity(random);
  const Hash16 link_id = filled(0x3C);
  const Hash16 destination = filled(0xD3);

  void make(bool enable_transport, bool rewrite = true) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    config.rewrite_asymmetric_proof_hops = rewrite;
    quonet_test::emplace_test_transport(transport, config, clock, random, 5);
  }
  // Valid only after make(), as an empty optional must not be dereferenced.
  Transport& t() { return *transport; }

  // A link whose request came in on `receiving` and went on to `next`:
  // 2 hops remain to the destination, 1 hop was taken.
  void add_link(InterfaceId next, InterfaceId receiving, bool with_key = true) {
    LinkEntry entry;
    entry.destination_hash = destination;
    entry.timestamp = 5;
    entry.next_hop_interface = next;
    entry.receiving_interface = receiving;
    // Lies 30 seconds ahead of the manual clock, which stands still during these tests, so the
    // link is still waiting for its proof when one arrives.
    entry.proof_timeout = clock.now_ms() + 30'000;
    entry.remaining_hops = 2;
    entry.hops = 1;
    if (with_key) entry.destination_signing_key = destination_identity.ed25519_public_key();
    t().storage.insert_link_entry(link_id, entry);
  }

  // The signer is destination_identity whatever `key` is. Passing another key gives a proof built
  // around a key that does not belong to the signer.
  Packet link_proof(ByteView signalling = {}, const std::optional<Ed25519Key>& key = std::nullopt) const {
    return quonet_test::transit_link_proof(destination_identity, link_id, 0x6D, signalling,
                                           key.value_or(destination_identity.ed25519_public_key()));
  }

  // Hands the proof over as the inbound front does, with `hops` as counted.
  std::expected<void, TransportError> receive(Packet p, std::uint8_t hops, InterfaceId interface) {
    p.hops = hops;
    // The hash is taken in a statement of its own, because the call below moves the packet away
    // and the order in which arguments are evaluated is not fixed.
    const Hash32 hash = packet_hash(pack_packet(p).value());
    return handle_proof_packet(t(), std::move(p), interface, hash);
  }

  // Reads the pending actions without removing them. A test that acts twice on one transport has
  // to clear the list in between or it counts the earlier sends again.
  std::vector<SendPacketAction> sends() const { return quonet_test::actions_of<SendPacketAction>(*transport); }
  template <typename E>
  std::vector<E> events_of() const {
    return quonet_test::events_of<E>(*transport);
  }
};

TEST_F(ProofFixture, ReceiptsAndLocalDelivery) {
  make(false);
  const Hash32 proven = full_hash(as_bytes("a packet this node sent"));
  const Receipt receipt{proven, filled(1), filled(2), 100, 5000, RECEIPT_PENDING};
  // The key is the start of the proven hash, which is also where both proof forms are addressed.
  // That is how the handler gets from a 64-byte proof back to the full hash.
  t().storage.insert_receipt(to_array<16>(ByteView(proven)), receipt);

  // The implicit form is handed up in the explicit one.
  ASSERT_TRUE(receive(implicit_proof(destination_identity, proven), 1, 1));
  auto confirmed = events_of<ProofReceived>();
  ASSERT_EQ(confirmed.size(), 1u);
  // Ed25519 signatures are deterministic, so signing the same hash again gives exactly the bytes
  // that the event should hold: the receipt's hash put back in front of the received signature.
  const Bytes expected = [&] {
    const PacketProof p = sign_packet_proof(destination_identity, proven).value();
    return Bytes(p.begin(), p.end());
  }();
  EXPECT_EQ(confirmed[0].proof, expected);
  EXPECT_EQ(confirmed[0].receipt, receipt);
  EXPECT_EQ(confirmed[0].receipt_key, to_array<16>(ByteView(proven))) << "the implicit proof's destination hash";
  EXPECT_EQ(python_proof_check(confirmed[0].proof, destination_identity.ed25519_public_key(), proven), "valid");

  // A 96-byte proof that matches no receipt, for one of the node's links.
  t().events.clear();
  t().local_links.insert(link_id);
  // Calls the handler directly instead of through receive(), because the packet hash is needed
  // again below to see that it was remembered.
  Packet for_link = explicit_proof(destination_identity, full_hash(as_bytes("other")));
  for_link.destination_type = DestinationType::Link;
  for_link.destination_hash = link_id;
  for_link.hops = 1;
  const Hash32 hash = packet_hash(pack_packet(for_link).value());
  ASSERT_TRUE(handle_proof_packet(t(), for_link, 1, hash));
  auto delivered = events_of<PacketDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].destination_hash, link_id);
  // The event carries no packet hash for a proof delivered to a local link, although the handler
  // was given one and stored it.
  EXPECT_EQ(delivered[0].packet_hash, std::nullopt);
  EXPECT_TRUE(t().storage.has_packet_hash(hash));
}

TEST_F(ProofFixture, LinkProofIsCheckedAgainstTheDestinationsKey) {
  // A byte string that is not the encoding of a curve point, found by an
  // outside computation: the first y for which x^2 = (y^2-1)/(d y^2+1) has
  // no square root mod 2^255-19.
  auto found = quonet_test::run_python_code(R"(
p = 2**255 - 19
d = (-121665 * pow(121666, -1, p)) % p
y = 2
while True:
    u = (y * y - 1) % p
    v = (d * y * y + 1) % p
    x2 = u * pow(v, -1, p) % p
    if x2 != 0 and pow(x2, (p - 1) // 2, p) != 1:
        break
    y += 1
print(y.to_bytes(32, "little").hex())
)");
  ASSERT_EQ(found.status, 0) << found.out;
  const Ed25519Key not_a_point = to_array<32>(from_hex(quonet_test::trimmed(found.out)).value());
  // Confirms that the library refuses this key as well. Otherwise the case below could fail at the
  // signature and not at the parsing of the key.
  ASSERT_FALSE(parse_proof_signing_key(not_a_point).has_value());

  // Three bytes on top of the 96 make the 99-byte form, so index 98 is the last signalling byte.
  const Bytes signalling{0x20, 0x01, 0xF4};
  const Identity other = generate_identity(random);
  struct Case {
    const char* name;
    Packet proof;
    std::optional<Ed25519Key> stored_key;  // none: no announce was cached
    bool forwarded;
    const char* logged;
  };
  Packet tampered = link_proof(signalling);
  Bytes tampered_payload(tampered.payload.view().begin(), tampered.payload.view().end());
  tampered_payload[98] ^= 0x01;  // the signalling is signed too
  tampered.payload.assign(tampered_payload);
  Packet too_long = link_proof(signalling);
  // Takes bytes 0 to 96, which leaves a single signalling byte. The length 97 is neither 96 nor
  // 99, so the proof is refused for its size, and the byte changed above is not even part of it.
  too_long.payload.assign(tampered.payload.view().first(97));
  // Two outcomes deserve care. A key that is known must verify the proof, but a link without a
  // stored key lets it through with a log line, as there is nothing to check against. In the case
  // of the other destination's key, the stored key and the proof's key agree while the signer is a
  // different identity, so the signature alone decides.
  const Case cases[] = {
      {"96 bytes", link_proof(), destination_identity.ed25519_public_key(), true, nullptr},
      {"99 bytes with signalling", link_proof(signalling), destination_identity.ed25519_public_key(), true, nullptr},
      {"signalling changed", tampered, destination_identity.ed25519_public_key(), false,
       "Dropped LRPROOF, signature verification failed"},
      {"97 bytes", too_long, destination_identity.ed25519_public_key(), false, "Dropped LRPROOF, malformed proof size"},
      {"stored key is no curve point", link_proof(), not_a_point, false, "Dropped LRPROOF, malformed Ed25519 key"},
      {"stored key is another destination's", link_proof({}, other.ed25519_public_key()), other.ed25519_public_key(),
       false, "Dropped LRPROOF, signature verification failed"},
      {"no key known", link_proof(), std::nullopt, true,
       "forwarding LRPROOF without signature validation — announce not cached for link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quonet_test::LogCapture logs;
    make(true);
    add_link(2, 1);
    t().storage.get_link_entry_mut(link_id, [&](LinkEntry& e) { e.destination_signing_key = c.stored_key; });
    // The proof arrives on the link's next-hop interface with 2 hops, equal to remaining_hops, so
    // neither direction nor hop count can be the cause of a drop. The handler reports success for
    // dropped proofs too; the result shows in the sends and counters.
    ASSERT_TRUE(receive(c.proof, 2, 2));
    auto out = sends();
    ASSERT_EQ(out.size(), c.forwarded ? 1u : 0u);
    // Forwarding and validation go together here, even where the signature could not be checked
    // for want of a key.
    EXPECT_EQ(t().storage.get_link_entry(link_id)->validated, c.forwarded);
    EXPECT_EQ(t().stats.drops[DropReason::LrproofInvalid], c.forwarded ? 0u : 1u);
    EXPECT_TRUE(events_of<PacketDropped>().empty()) << "no event for an invalid link proof";
    if (c.forwarded) {
      EXPECT_EQ(out[0].interface, 1u);
    }
    if (c.logged) {
      EXPECT_TRUE(has_line(logs, c.logged));
    }
  }
}

// The link was stored with 2 remaining hops and the proof arrives with 3. With rewriting on, the
// packet leaves with 2, the count that the link was set up with, while the stored link and the
// path both move to 3. With rewriting off, the proof is dropped and both stay at 2.
TEST_F(ProofFixture, LinkProofHopAsymmetry) {
  for (bool rewrite : {true, false}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "drop");
    quonet_test::LogCapture logs;
    make(true, rewrite);
    add_link(2, 1);
    PathEntry path;
    path.expires = clock.now_ms() + 1'000'000;
    path.interface = 2;
    path.next_hop = filled(0x55);
    path.hops = 2;
    // The path uses the same interface as the link's next hop and starts at the same count of 2,
    // so a change to 3 can only come from the proof.
    t().storage.insert_path(destination, path);

    // One hop more than the request saw towards the destination.
    ASSERT_TRUE(receive(link_proof(), 3, 2));
    // Looked up after the proof was handled, so the checks below see the link as the handler left
    // it.
    const LinkEntry* entry = t().storage.get_link_entry(link_id);
    auto out = sends();
    if (rewrite) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].interface, 1u);
      EXPECT_EQ(unpack_packet(out[0].data)->hops, 2) << "the frozen count goes on";
      EXPECT_EQ(entry->remaining_hops, 3);
      EXPECT_TRUE(entry->validated);
      EXPECT_EQ(t().storage.get_path(destination)->hops, 3) << "the path follows the validated proof";
      EXPECT_TRUE(
          has_line(logs, "LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count (remaining_hops)"));
      EXPECT_TRUE(has_line(logs, "LRPROOF hop asymmetry: rebalanced link and path to the validated proof's hop count"));
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(entry->remaining_hops, 2);
      EXPECT_FALSE(entry->validated);
      EXPECT_EQ(t().storage.get_path(destination)->hops, 2);
      EXPECT_EQ(t().stats.drops[DropReason::LrproofInvalid], 1u);
      EXPECT_TRUE(
          has_line(logs, "LRPROOF hop asymmetry: dropping proof, hops match neither frozen count (remaining_hops)"));
    }
  }
}

// With different interfaces on the two sides, the arrival interface gives the direction. When both
// sides share one interface, the hop count has to decide.
TEST_F(ProofFixture, DirectionThroughTheLinkTable) {
  constexpr InterfaceId CLIENT_A = 4, CLIENT_B = 5;
  struct Case {
    const char* name;
    InterfaceId next;
    InterfaceId receiving;
    bool link_proof;
    InterfaceId in;
    std::uint8_t hops;
    // Expected:
    std::optional<InterfaceId> out;
    std::optional<std::uint8_t> out_hops;
    // Set when the packet is taken for a repeat heard on a shared medium; it then counts as a drop
    // and raises an event.
    bool echo;
    InterfaceId next_after;
  };
  // add_link stores 2 remaining and 1 taken hop. A proof entering on 1 with 4 hops leaves on 2
  // with 1, the taken count. On a shared interface 2 means from the destination and 1 from the
  // initiator, but a link proof travels towards the initiator only, so with 1 hop it is an echo.
  // An unknown interface is ignored without a drop being counted. In the last case client 5
  // answers for a link stored towards client 4, and the next hop moves to 5.
  const Case cases[] = {
      {"towards the initiator", 2, 1, true, 2, 2, 1, 2, false, 2},
      {"towards the destination", 2, 1, false, 1, 1, 2, 1, false, 2},
      {"towards the destination, hops rewritten", 2, 1, false, 1, 4, 2, 1, false, 2},
      {"unknown direction", 2, 1, true, 3, 2, std::nullopt, std::nullopt, false, 2},
      {"shared medium, remaining hops", 1, 1, true, 1, 2, 1, 2, false, 1},
      {"shared medium, link proof with other hops", 1, 1, true, 1, 1, std::nullopt, std::nullopt, true, 1},
      {"shared medium, proof with the taken hops", 1, 1, false, 1, 1, 1, 1, false, 1},
      {"shared medium, proof with neither", 1, 1, false, 1, 3, std::nullopt, std::nullopt, true, 1},
      {"another client answered", CLIENT_A, 1, true, CLIENT_B, 2, 1, 2, false, CLIENT_B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    t().set_local_client(CLIENT_A, true);
    t().set_local_client(CLIENT_B, true);
    t().config.enable_transport = true;
    add_link(c.next, c.receiving);
    Packet proof = c.link_proof ? link_proof() : explicit_proof(destination_identity, full_hash(as_bytes(c.name)));
    // An ordinary proof is turned into one for the link by its destination type and hash; without
    // that it would be looked up in the reverse table.
    if (!c.link_proof) {
      proof.destination_type = DestinationType::Link;
      proof.destination_hash = link_id;
    }
    ASSERT_TRUE(receive(proof, c.hops, c.in));
    auto out = sends();
    ASSERT_EQ(out.size(), c.out ? 1u : 0u);
    if (c.out) {
      EXPECT_EQ(out[0].interface, *c.out);
      EXPECT_EQ(unpack_packet(out[0].data)->hops, *c.out_hops);
    }
    auto drops = events_of<PacketDropped>();
    ASSERT_EQ(drops.size(), c.echo ? 1u : 0u);
    if (c.echo) {
      EXPECT_EQ(drops[0].reason, DropReason::LinkRepeatEcho);
    }
    EXPECT_EQ(t().stats.drops.total, c.echo ? 1u : 0u);
    const LinkEntry* entry = t().storage.get_link_entry(link_id);
    // An ordinary proof that is passed on marks the link as validated as well, not just a link
    // proof.
    EXPECT_EQ(entry->validated, c.out.has_value());
    EXPECT_EQ(entry->next_hop_interface, c.next_after);
  }
}

// With routing off, a reverse entry is honoured only if the packet came from a local client. For a
// packet from the network the entry is not even consumed, unlike with a relay, where a proof from
// the wrong interface uses it up.
TEST_F(ProofFixture, ReverseTableWithoutRouting) {
  constexpr InterfaceId CLIENT = 5;
  struct Case {
    const char* name;
    InterfaceId entry_receiving;
    bool taken;
  };
  const Case cases[] = {
      {"the packet came from a local client", CLIENT, true},
      {"the packet came from the network", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    t().set_local_client(CLIENT, true);
    const Hash32 proven = full_hash(as_bytes(c.name));
    const Hash16 key = to_array<16>(ByteView(proven));
    // The fields are the time, the receiving and the outbound interface. The proof below comes in
    // on outbound interface 2, so the origin of the packet is all that separates the two cases.
    t().storage.insert_reverse_entry(key, ReverseEntry{1, c.entry_receiving, 2});
    ASSERT_TRUE(receive(explicit_proof(destination_identity, proven), 1, 2));
    EXPECT_EQ(sends().size(), c.taken ? 1u : 0u);
    EXPECT_EQ(t().storage.get_reverse_entry(key) == nullptr, c.taken);
  }
}

TEST_F(ProofFixture, ProvingAPacket) {
  make(false);
  const Hash32 proven = full_hash(as_bytes("received"));
  const Hash16 to = filled(0x71);

  // `to` is not written into the proof, which is addressed by the proven hash; it serves to look
  // up a path when no interface is given.
  ASSERT_TRUE(prove_packet(t(), proven, to, destination_identity, 3, filled(0x0C)));
  auto out = sends();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].interface, 3u);
  EXPECT_EQ(out[0].via_peer, filled(0x0C));
  EXPECT_EQ(out[0].data[0], 0x03);
  EXPECT_EQ(out[0].data[1], 0);
  EXPECT_TRUE(std::equal(proven.begin(), proven.begin() + 16, out[0].data.begin() + 2));
  // The payload starts at 19: two leading bytes, the 16-byte destination and one byte more. The 96
  // bytes after that show that the explicit form is sent.
  EXPECT_EQ(out[0].data.size(), 19u + 96u);
  EXPECT_EQ(python_proof_check(Bytes(out[0].data.begin() + 19, out[0].data.end()),
                               destination_identity.ed25519_public_key(), proven),
            "valid");
  EXPECT_EQ(t().stats.packets_sent, 1u);

  // Without an interface the path decides; without a path nothing is sent.
  t().pending_actions.clear();
  auto no_path = prove_packet(t(), proven, to, destination_identity, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_path.has_value());
  EXPECT_TRUE(std::holds_alternative<NoPath>(no_path.error()));
  PathEntry path;
  path.expires = clock.now_ms() + 1000;
  path.interface = 4;
  path.via_peer = filled(0x0D);
  path.hops = 1;
  t().storage.insert_path(to, path);
  ASSERT_TRUE(prove_packet(t(), proven, to, destination_identity, std::nullopt, std::nullopt));
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface, 4u);
  EXPECT_EQ(sends()[0].via_peer, filled(0x0D));

  // An identity without its private key cannot prove.
  t().pending_actions.clear();
  const Identity public_only = identity_from_public_key(get_public_key(destination_identity)).value();
  auto unsigned_result = prove_packet(t(), proven, to, public_only, 3, std::nullopt);
  ASSERT_FALSE(unsigned_result.has_value());
  // A missing private key is reported as NoPath as well, even though an interface was given, and
  // no action is queued.
  EXPECT_TRUE(std::holds_alternative<NoPath>(unsigned_result.error()));
  EXPECT_TRUE(t().pending_actions.empty());
}

}  // namespace
}  // namespace quonet_core::transport
