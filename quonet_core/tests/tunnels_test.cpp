/*
 * Exercises tunnels, which let a transport remember the paths it learned through a peer and give
 * them back when that peer reconnects. synthesize_tunnel queues a signed frame;
 * receive_tunnel_synthesis checks it, creates or renews the tunnel and binds it to the receiving
 * interface; associate_tunnel_path then copies learned paths into the bound tunnel. A later
 * synthesis with the same tunnel id on another interface writes those paths back to the path
 * table, and expire_tunnels removes what has aged out. The first test runs this between two
 * simulated nodes, while the fixture tests drive one Transport by hand with a clock that moves
 * only when told to, so limits can be probed to the millisecond.
 */
#include "quonet_core/transport/internal/tunnels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>

#include "quonet_core/hash.h"
#include "quonet_core/transport/tunnel_synthesis.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::transport {
namespace {

using quonet_sim::SimNode;
using quonet_sim::Simulation;

// 8 * 3600 * 1000 ms: how long a tunnel lasts after its last renewal, and how old a path recorded
// in it may grow.
constexpr std::uint64_t EIGHT_HOURS_MS = 28800000;

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

Hash32 filled32(std::uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

// An announce random hash: five tag bytes, then the emission time.
RandomBlob blob(std::uint64_t emission_secs, std::uint8_t tag = 0xA0) {
  // The time is big-endian in bytes 5 to 9, so i = 0 stores bits 32 to 39 and only the low 40 bits
  // of emission_secs survive. The tag lets two blobs carry the same emission time and still
  // differ.
  RandomBlob b;
  for (int i = 0; i < 5; ++i) b[i] = tag;
  for (int i = 0; i < 5; ++i) b[5 + i] = static_cast<std::uint8_t>(emission_secs >> (8 * (4 - i)));
  return b;
}

// What data handling does with a frame for the tunnel control destination.
void receive_syntheses(SimNode& node, InterfaceId interface, const Bytes& frame) {
  // A failed ASSERT returns from this function only, so the simulation carries on while the test
  // is marked as failed.
  auto packet = unpack_packet(frame);
  ASSERT_TRUE(packet.has_value());
  // The hop count goes up on receipt, as it would for a forwarded packet, and stops at 255 instead
  // of wrapping to 0.
  if (packet->hops < 255) ++packet->hops;
  if (packet->packet_type == PacketType::Data &&
      packet->destination_hash == node.transport.tunnel_synthesize_destination) {
    receive_tunnel_synthesis(node.transport, *packet, interface);
  }
}

// Returns null when nothing is queued or when the newest action is not a send. The pointer refers
// into pending_actions, so what it shows must be copied before the queue is flushed or grows.
const SendPacketAction* last_send(const Transport& transport) {
  if (transport.pending_actions.empty()) return nullptr;
  return std::get_if<SendPacketAction>(&transport.pending_actions.back());
}

// The frame as another implementation reads it: header, control destination,
// interface hash of the TCP client interface, signature, and the tunnel id.
std::string python_reading(const Bytes& frame, InterfaceId interface) {
  // The expected length is 195 = 19 header bytes + 176 record bytes. In the record, bytes 0-63 are
  // the public key, 64-95 the interface hash, 96-111 the random hash and 112-175 the signature
  // over everything before it. The tunnel id hashes only bytes 0-95, so a new random hash leaves
  // it unchanged. A bad signature makes verify raise, which shows up as a nonzero exit status.
  static constexpr std::string_view code = R"(
import hashlib, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
frame = bytes.fromhex(sys.stdin.readline().strip())
interface = sys.stdin.readline().strip()
destination = hashlib.sha256(hashlib.sha256(b"vnstransport.tunnel.synthesize").digest()[:10]).digest()[:16]
record = frame[19:]
header_ok = len(frame) == 195 and frame[0] == 0x08 and frame[1] == 0 and frame[2:18] == destination and frame[18] == 0
hash_ok = record[64:96] == hashlib.sha256(("tcp_client_" + interface).encode()).digest()
Ed25519PublicKey.from_public_bytes(record[32:64]).verify(record[112:176], record[:112])
print("header" if header_ok else "bad-header", "hash" if hash_ok else "bad-hash", record[:64].hex(),
      hashlib.sha256(record[:64] + record[64:96]).hexdigest())
)";
  auto r = quonet_test::run_python_code(code, to_hex(frame) + "\n" + std::to_string(interface) + "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  return quonet_test::trimmed(r.out);
}

TEST(Tunnels, PathsSurviveThePeersReconnection) {
  quonet_test::LogCapture logs;
  logs.disable(std::string(log::PKT));
  Simulation sim(11);
  sim.tick_ms = 1000;
  SimNode& b = sim.add_node("B");
  SimNode& c = sim.add_node("C");
  // C handles synthesis frames only; other frames that reach it change no tunnel.
  c.on_frame = receive_syntheses;
  auto [b1, c1] = sim.link(b, c);
  // The runtime's interface hash of a TCP client interface; it stays the same
  // when the client reconnects.
  const Hash32 interface_hash = full_hash(as_bytes("tcp_client_" + std::to_string(b1)));
  b.transport.set_interface_hash(b1, interface_hash);

  // The result has two layers: the outer one tells whether the call failed, the inner one is empty
  // when no synthesis was sent. Both are checked before the id is read.
  auto sent = synthesize_tunnel(b.transport, b1, filled(0x01));
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->has_value());
  const Hash32 tunnel_id = **sent;
  ASSERT_NE(last_send(b.transport), nullptr);
  // A copy, because b.flush() below hands the queued actions on.
  const Bytes frame = last_send(b.transport)->data;
  EXPECT_EQ(last_send(b.transport)->interface, b1);
  EXPECT_EQ(b.transport.stats.packets_sent, 1u);
  EXPECT_EQ(b.transport.interfaces.at(b1).synthesized_tunnel.value(), tunnel_id);
  EXPECT_EQ(python_reading(frame, b1),
            "header hash " + to_hex(get_public_key(b.transport.identity)) + " " + to_hex(tunnel_id));
  b.flush();
  sim.run_for(5);

  ASSERT_EQ(c.transport.tunnels.count(tunnel_id), 1u);
  EXPECT_EQ(c.transport.tunnels.at(tunnel_id).interface, c1);
  // The link takes 1 ms and the run 5 ms, so arrival was 4 ms before the present time. Lifetime
  // counts from arrival at C, not from sending at B.
  EXPECT_EQ(c.transport.tunnels.at(tunnel_id).expires, sim.clock.now_ms() - 4 + EIGHT_HOURS_MS)
      << "the synthesis arrived 1 ms after it was sent";
  EXPECT_EQ(c.transport.interfaces.at(c1).tunnel.value(), tunnel_id);
  ASSERT_EQ(logs.events("TUNNEL_ESTABLISHED").size(), 1u);
  EXPECT_EQ(logs.events("TUNNEL_ESTABLISHED")[0].text,
            "TUNNEL_ESTABLISHED tunnel=" + to_hex(tunnel_id) + " iface=" + c.transport.interface_label(c1));

  // C learns two destinations through B; the path update records each.
  struct Learned {
    Hash16 destination;
    PathEntry entry;
  };
  const std::uint64_t learned_at = sim.clock.now_ms();
  // The two entries differ on purpose: one has a next hop, a via peer and a single blob, the other
  // has neither hop field but two blobs. Both expiries lie days ahead, so the hour of absence
  // below cannot make them stale.
  std::vector<Learned> learned = {
      {filled(0x21),
       PathEntry{{blob(1800000000)}, learned_at + 500000000, c1, b.transport.transport_id, filled(0x77), 2}},
      {filled(0x22),
       PathEntry{{blob(1800000001), blob(1800000005)}, learned_at + 600000000, c1, std::nullopt, std::nullopt, 1}},
  };
  for (const auto& l : learned) {
    c.transport.storage.insert_path(l.destination, l.entry);
    // insert_path fills only the path table. The tunnel learns of a path through this separate
    // call, and without it nothing could be restored later.
    associate_tunnel_path(c.transport, c1, l.destination, l.entry, learned_at);
  }
  EXPECT_EQ(c.transport.tunnels.at(tunnel_id).paths.size(), 2u);

  // B's connection drops; C detaches the interface.
  c.transport.storage.remove_paths_on_interface(c1);
  // Voiding clears the tunnel's interface but keeps the tunnel and its recorded paths, which have
  // to outlast the disconnection.
  c.transport.void_interface_tunnel(c1);
  EXPECT_FALSE(c.transport.tunnels.at(tunnel_id).interface.has_value());
  sim.run_for(3600000);

  // B comes back on a new interface with the same interface hash and a new random hash.
  auto [b2, c2] = sim.link(b, c);
  // The hash computed from b1 is reused although b2 is another interface. A hash made from b2
  // would give a different tunnel id, and C would set up a fresh, empty tunnel instead of finding
  // the old one.
  b.transport.set_interface_hash(b2, interface_hash);
  auto again = synthesize_tunnel(b.transport, b2, filled(0x02));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, tunnel_id);
  b.flush();
  sim.run_for(5);

  const Tunnel& tunnel = c.transport.tunnels.at(tunnel_id);
  EXPECT_EQ(tunnel.interface, c2);
  EXPECT_EQ(c.transport.interfaces.at(c2).tunnel.value(), tunnel_id);
  EXPECT_EQ(tunnel.paths.size(), 2u);
  const std::string iface2 = c.transport.interface_label(c2);
  ASSERT_EQ(logs.events("TUNNEL_REAPPEARED").size(), 1u);
  EXPECT_EQ(logs.events("TUNNEL_REAPPEARED")[0].text,
            "TUNNEL_REAPPEARED tunnel=" + to_hex(tunnel_id) + " iface=" + iface2 + " paths=2");
  for (const auto& l : learned) {
    const PathEntry* path = c.transport.storage.get_path(l.destination);
    ASSERT_NE(path, nullptr);
    PathEntry expected = l.entry;
    expected.interface = c2;
    // A tunnel does not record the via peer, so the restored entry has none even where the learned
    // one did.
    expected.via_peer.reset();
    EXPECT_EQ(*path, expected) << "restored with its recorded expiry, on the new interface, without via peer";
    EXPECT_EQ(c.transport.storage.get_path_state(l.destination), PathState::Responsive);
  }
  const auto restored = logs.events("PATH_RESTORED");
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].text, "PATH_RESTORED dst=" + to_hex(learned[0].destination) + " hops=2 iface=" + iface2 +
                                  " next_hop=" + to_hex(b.transport.transport_id) + " source=tunnel");
  EXPECT_EQ(restored[1].text,
            "PATH_RESTORED dst=" + to_hex(learned[1].destination) + " hops=1 iface=" + iface2 + " source=tunnel");
  // PathFound is the alternative at index 2 of the event variant, so this check depends on the
  // order in which the variant lists its types.
  for (const auto& event : c.event_log) EXPECT_NE(event.index(), 2u) << "a restore reports no PathFound";

  // Eight hours without renewal; expiry runs with every node timer.
  c.on_tick = [](SimNode& node) { expire_tunnels(node.transport); };
  // Copied now, because the expiry below removes the tunnel and leaves the reference dangling.
  const std::uint64_t expires = tunnel.expires;
  sim.run_until(expires);
  EXPECT_EQ(c.transport.tunnels.count(tunnel_id), 1u) << "a tunnel whose expiry is now stays";
  // Expiry runs at most once a minute, so the run that removes the tunnel can come up to 60000 ms
  // after the tunnel has run out.
  sim.run_until(expires + 60000);
  EXPECT_TRUE(c.transport.tunnels.empty());
  EXPECT_GT(c.transport.job_times.tunnel_expiry_ms, expires);
  EXPECT_EQ(c.transport.interfaces.at(c2).tunnel.value(), tunnel_id) << "left for the next association to clear";
}

// Holds one transport and the key pair of a peer that exists only as signed records. Members are
// initialised in the order declared: the transport needs the clock and random first, and its
// identity is drawn from random before the peer's, so reordering them changes both key pairs.
struct TunnelFixture : ::testing::Test {
  ManualClock clock{1000};
  SeededRandom random{5};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};
  Identity peer = generate_identity(random);
  Hash32 interface_hash = filled32(0x5A);

  // Signs a valid 176-byte record. The tag fills the random hash, so different tags give different
  // records for the same tunnel.
  Bytes record(std::uint8_t random_tag) {
    auto signed_record = sign_tunnel_synthesis(peer, interface_hash, filled(random_tag)).value().to_bytes();
    return Bytes(signed_record.begin(), signed_record.end());
  }
  // Builds the packet directly instead of parsing a frame, which lets a test pass a payload of the
  // wrong length or with altered bytes.
  Packet synthesis(ByteView payload) {
    Packet p;
    p.destination_type = DestinationType::Plain;
    p.destination_hash = transport.tunnel_synthesize_destination;
    p.payload.assign(payload);
    return p;
  }
  Packet synthesis(std::uint8_t random_tag = 1) { return synthesis(record(random_tag)); }
  // Computed apart from the transport, from the same two parts that the Python reading hashes:
  // public key, then interface hash.
  Hash32 tunnel_id() const { return hash_concat(get_public_key(peer), interface_hash); }
};

// Binds the tunnel to interface 1, plants recorded paths next to current ones, then repeats the
// synthesis on interface 2 to trigger one restore over all cases.
TEST_F(TunnelFixture, RestoreKeepsTheBetterPath) {
  const std::uint64_t now = 50'000'000;
  clock.set_ms(now);
  receive_tunnel_synthesis(transport, synthesis(1), 1);
  ASSERT_EQ(transport.tunnels.size(), 1u);

  struct Case {
    const char* name;
    std::uint8_t recorded_hops;
    std::uint64_t recorded_emission;
    std::uint64_t recorded_expires;
    std::optional<PathEntry> current;
    bool restored;
  };
  auto current = [](std::uint8_t hops, std::uint64_t emission, std::uint64_t expires) {
    // Interface 7 and the tag 0xC0 set these entries apart from recorded ones. With equal emission
    // times the blobs still differ, so the comparison has to rest on the time and not on the
    // bytes.
    return PathEntry{{blob(emission, 0xC0)}, expires, 7, filled(0xEE), filled(0xEF), hops};
  };
  // A record must expire strictly after now, must not be older than the current path by emission
  // time, and may have more hops only if the current path has expired, meaning its expiry lies
  // before now. For example, 3 hops against 2 loses at expiry now even with emission 300 against
  // 100, but wins at now - 1 with equal emissions of 200.
  const Case cases[] = {
      {"no current path", 4, 100, now + 1, std::nullopt, true},
      {"no current path, recorded expiry is now", 4, 100, now, std::nullopt, false},
      {"more hops than a live path", 3, 200, now + 9000, current(2, 100, now + 1000), false},
      {"more hops than a path whose expiry is now", 3, 300, now + 9000, current(2, 100, now), false},
      {"more hops than an expired path, as new", 3, 200, now + 9000, current(2, 200, now - 1), true},
      {"more hops than an expired path, older", 3, 100, now + 9000, current(2, 200, now - 1), false},
      {"fewer hops, same emission", 1, 150, now + 9000, current(2, 150, now + 1000), true},
      {"same hops, older", 2, 100, now + 9000, current(2, 101, now + 1000), false},
      {"fewer hops, newer, but the record ran out", 1, 500, now - 10, current(2, 100, now + 1000), false},
  };
  Tunnel& tunnel = transport.tunnels.at(tunnel_id());
  std::uint8_t tag = 0x40;
  for (const Case& c : cases) {
    const Hash16 destination = filled(tag++);
    // Written straight into the tunnel, since associate_tunnel_path would also renew the tunnel
    // and take the recording time from its caller.
    tunnel.paths[destination] =
        TunnelPath{{blob(c.recorded_emission)}, c.recorded_expires, now - 5000, filled(0x99), c.recorded_hops};
    if (c.current) transport.storage.insert_path(destination, *c.current);
  }

  receive_tunnel_synthesis(transport, synthesis(2), 2);

  // Starting again at 0x40 gives each case the destination it had in the setup loop; both loops
  // must walk the cases in the same order.
  tag = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash16 destination = filled(tag++);
    const PathEntry* path = transport.storage.get_path(destination);
    EXPECT_EQ(tunnel.paths.contains(destination), c.restored) << "a stale record leaves the tunnel";
    if (c.restored) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(
          *path,
          (PathEntry{{blob(c.recorded_emission)}, c.recorded_expires, 2, filled(0x99), std::nullopt, c.recorded_hops}));
      EXPECT_EQ(transport.storage.get_path_state(destination), PathState::Responsive);
    } else if (c.current) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(*path, *c.current);
      // insert_path alone sets no state, so an empty state shows that the restore left this path
      // alone, while a restored one is marked Responsive.
      EXPECT_EQ(transport.storage.get_path_state(destination), std::nullopt);
    } else {
      EXPECT_EQ(path, nullptr);
    }
  }
  EXPECT_EQ(transport.interfaces.at(1).tunnel.value(), tunnel_id()) << "the old interface keeps its entry";
  EXPECT_EQ(transport.interfaces.at(2).tunnel.value(), tunnel_id());
  // A restore is silent towards the application and the network: no event is raised and nothing is
  // queued for sending.
  EXPECT_TRUE(transport.events.empty());
  EXPECT_TRUE(transport.pending_actions.empty());
}

// Keeps the sentences with their fields, which the text of a log line leaves out.
struct SentenceSink final : log::Sink {
  struct Entry {
    log::Level level;
    std::string text;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The initialiser runs before the constructor body, so it catches the sink in place before this
  // one takes over. The destructor puts that one back, so nested sinks must end in reverse order.
  log::Sink* previous = log::sink();
  std::vector<Entry> sentences;

  SentenceSink() { log::set_sink(this); }
  ~SentenceSink() override { log::set_sink(previous); }
  // Accepts every level of the transport target, so Trace sentences arrive too.
  bool enabled(std::string_view target, log::Level) const override { return target == log::TRANSPORT; }
  void write(const log::Record& record) override {
    // Records that carry an event name are skipped; only plain sentences are counted.
    if (!record.event.empty()) return;
    Entry e{record.level, std::string(record.message), {}};
    for (const auto& f : record.fields) e.fields.emplace_back(std::string(f.key), f.value);
    sentences.push_back(std::move(e));
  }
};

TEST_F(TunnelFixture, InvalidSynthesesChangeNothing) {
  // An Ed25519 public key that is no curve point.
  IdentityKey bad_key = get_public_key(peer);
  // Puts small y values into the Ed25519 half of the key, bytes 32 to 63, until one is rejected.
  // About half of all y values have no matching x on the curve, so this ends after a few tries;
  // the bound of 200 stops the loop before the 8-bit y could wrap.
  for (std::uint8_t y = 2;; ++y) {
    std::fill(bad_key.begin() + 32, bad_key.end(), 0);
    bad_key[32] = y;
    if (!identity_from_public_key(bad_key)) break;
    ASSERT_LT(y, 200);
  }

  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> change;
    std::string text;
    std::optional<std::string> len;
  };
  // Each case spoils one part of an otherwise valid record: its length, the signature (byte 150
  // lies in 112-175), the interface hash (byte 70 lies in 64-95), or the key. Length, key and
  // signature problems each have their own sentence, and only the length one carries a field.
  const Case cases[] = {
      {"175 bytes",
       [](Bytes b) {
         b.pop_back();
         return b;
       },
       "Dropped malformed tunnel synthesize packet", "175"},
      {"177 bytes",
       [](Bytes b) {
         b.push_back(0);
         return b;
       },
       "Dropped malformed tunnel synthesize packet", "177"},
      {"empty", [](Bytes) { return Bytes{}; }, "Dropped malformed tunnel synthesize packet", "0"},
      {"signature changed",
       [](Bytes b) {
         b[150] ^= 0x01;
         return b;
       },
       "Dropped tunnel synthesize with invalid signature", std::nullopt},
      {"interface hash changed",
       [](Bytes b) {
         b[70] ^= 0x80;
         return b;
       },
       "Dropped tunnel synthesize with invalid signature", std::nullopt},
      {"signed by another key",
       [&](Bytes b) {
         const auto other = get_public_key(generate_identity(random));
         std::copy(other.begin(), other.end(), b.begin());
         return b;
       },
       "Dropped tunnel synthesize with invalid signature", std::nullopt},
      {"key not a point",
       [&](Bytes b) {
         std::copy(bad_key.begin(), bad_key.end(), b.begin());
         return b;
       },
       "Dropped tunnel synthesize with invalid public key", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so the count of exactly one sentence applies to that case alone.
    SentenceSink sink;
    receive_tunnel_synthesis(transport, synthesis(c.change(record(3))), 4);
    EXPECT_TRUE(transport.tunnels.empty());
    for (const auto& [id, record] : transport.interfaces) EXPECT_FALSE(record.tunnel.has_value());
    ASSERT_EQ(sink.sentences.size(), 1u);
    EXPECT_EQ(sink.sentences[0].level, log::Level::Trace);
    EXPECT_EQ(sink.sentences[0].text, c.text);
    if (c.len) {
      EXPECT_EQ(sink.sentences[0].fields, (std::vector<std::pair<std::string, std::string>>{{"len", *c.len}}));
    }
  }
  // Rejected syntheses are logged but do not enter the drop statistics.
  EXPECT_EQ(transport.stats.drops.total, 0u);
  EXPECT_TRUE(transport.events.empty());

  // The untouched record is accepted.
  receive_tunnel_synthesis(transport, synthesis(3), 4);
  EXPECT_EQ(transport.tunnels.count(tunnel_id()), 1u);
}

TEST_F(TunnelFixture, SynthesisNeedsAnInterfaceHashAndAPrivateKey) {
  quonet_test::LogCapture logs;
  // Interface 3 has no interface hash yet. That is an ordinary situation: the call succeeds with
  // an empty inner value and logs nothing.
  auto none = synthesize_tunnel(transport, 3, filled(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(transport.pending_actions.empty());
  EXPECT_TRUE(logs.lines().empty());

  // This identity holds only the public half of the peer's key, so signing fails. That is reported
  // as a warning and an empty result, not as an error, and leaves no trace in the queue, the
  // interface record or the counters.
  Transport public_only{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                        identity_from_public_key(get_public_key(peer)).value()};
  public_only.register_interface(3, "tcp peer");
  public_only.set_interface_hash(3, interface_hash);
  auto unsigned_result = synthesize_tunnel(public_only, 3, filled(1));
  ASSERT_TRUE(unsigned_result.has_value());
  EXPECT_FALSE(unsigned_result->has_value());
  EXPECT_TRUE(public_only.pending_actions.empty());
  for (const auto& [id, record] : public_only.interfaces) EXPECT_FALSE(record.synthesized_tunnel.has_value());
  EXPECT_EQ(public_only.stats.packets_sent, 0u);
  // The capture has been open since the start of the test, so this single line also confirms the
  // silence of the first attempt.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
  EXPECT_EQ(logs.lines()[0].text,
            "Could not synthesize tunnel on tcp peer: " + std::string(display_text(IdentityError::NoPrivateKey)));
}

TEST_F(TunnelFixture, AssociationRecordsPathsOfTheBoundTunnel) {
  quonet_test::LogCapture logs;
  const PathEntry entry{{blob(1800000000), blob(1800000009)}, 9'000'000, 1, filled(0x31), filled(0x32), 3};
  const Hash16 destination = filled(0x10);
  // Without a tunnel bound to the interface, the call does nothing; it does not create one.
  associate_tunnel_path(transport, 1, destination, entry, clock.now_ms());
  EXPECT_TRUE(transport.tunnels.empty());

  receive_tunnel_synthesis(transport, synthesis(), 1);
  clock.advance_ms(7000);
  associate_tunnel_path(transport, 1, destination, entry, clock.now_ms());
  const Tunnel& tunnel = transport.tunnels.at(tunnel_id());
  ASSERT_EQ(tunnel.paths.size(), 1u);
  const TunnelPath& recorded = tunnel.paths.at(destination);
  EXPECT_EQ(recorded.random_blobs, entry.random_blobs);
  EXPECT_EQ(recorded.expires, entry.expires);
  // The clock started at 1000 and moved on by 7000. The tunnel's expiry moves with it, from 1000 +
  // eight hours at the synthesis to 8000 + eight hours here.
  EXPECT_EQ(recorded.timestamp, 8000u);
  EXPECT_EQ(recorded.next_hop, entry.next_hop);
  EXPECT_EQ(recorded.hops, 3u);
  EXPECT_EQ(tunnel.expires, 8000 + EIGHT_HOURS_MS) << "an association renews the tunnel";
  ASSERT_EQ(logs.events("TUNNEL_PATH_ASSOCIATED").size(), 1u);
  EXPECT_EQ(logs.events("TUNNEL_PATH_ASSOCIATED")[0].text,
            "TUNNEL_PATH_ASSOCIATED dst=" + to_hex(destination) + " tunnel=" + to_hex(tunnel_id()));

  associate_tunnel_path(transport, 2, filled(0x11), entry, clock.now_ms());
  EXPECT_EQ(tunnel.paths.size(), 1u) << "nothing is bound to interface 2";

  // The tunnel expired while its interface stayed up: the stale binding goes.
  transport.tunnels.clear();
  associate_tunnel_path(transport, 1, destination, entry, clock.now_ms());
  EXPECT_FALSE(transport.interface_record(1).tunnel.has_value());
  EXPECT_TRUE(transport.tunnels.empty());
}

TEST_F(TunnelFixture, ExpiryRunsAtMostOncePerMinute) {
  const Hash32 a = filled32(1), b = filled32(2), c = filled32(3);
  // With the last run at 0, the next is due at 60000, so this tunnel stays at 59999 although its
  // expiry of 10 is long past.
  transport.tunnels[a] = Tunnel{std::nullopt, {}, 10};
  clock.set_ms(59'999);
  expire_tunnels(transport);
  EXPECT_TRUE(transport.tunnels.contains(a)) << "no expiry before the clock first reaches a minute";
  EXPECT_EQ(transport.job_times.tunnel_expiry_ms, 0u);

  // More than eight hours in milliseconds, so that the timestamps computed below by subtracting
  // eight hours do not go under zero.
  const std::uint64_t t = 40'000'000;
  clock.set_ms(t);
  expire_tunnels(transport);
  EXPECT_FALSE(transport.tunnels.contains(a));
  EXPECT_EQ(transport.job_times.tunnel_expiry_ms, t);

  const std::uint64_t u = t + 60'000;
  Tunnel kept{5, {}, u};
  // The two paths are eight hours and one millisecond old, and exactly eight hours old, when the
  // clock reaches u. Both have an expiry of 0, yet the second survives: this job judges a path by
  // its recording time and not by its own expiry.
  kept.paths[filled(1)] = TunnelPath{{}, 0, u - EIGHT_HOURS_MS - 1, std::nullopt, 1};
  kept.paths[filled(2)] = TunnelPath{{}, 0, u - EIGHT_HOURS_MS, std::nullopt, 1};
  transport.tunnels[b] = kept;
  transport.tunnels[c] = Tunnel{6, {}, u - 1};
  transport.interface_record(6).tunnel = c;

  clock.set_ms(u - 1);
  expire_tunnels(transport);
  EXPECT_EQ(transport.tunnels.size(), 2u) << "within a minute of the last run";
  EXPECT_EQ(transport.tunnels.at(b).paths.size(), 2u);

  clock.set_ms(u);
  expire_tunnels(transport);
  EXPECT_FALSE(transport.tunnels.contains(c));
  ASSERT_TRUE(transport.tunnels.contains(b)) << "a tunnel whose expiry is now stays";
  EXPECT_EQ(transport.tunnels.at(b).paths.size(), 1u);
  EXPECT_TRUE(transport.tunnels.at(b).paths.contains(filled(2))) << "a path exactly eight hours old stays";
  // The job drops the tunnel but leaves the interface's binding to it in place.
  EXPECT_EQ(transport.interfaces.at(6).tunnel.value(), c);
}

TEST_F(TunnelFixture, ForgedSynthesesStopAtTheCaps) {
  quonet_test::LogCapture logs;
  transport.config.max_tunnels = 12;
  transport.config.max_tunnels_per_interface = 5;
  // A peer's real tunnel on its own interface, renewed by its paths.
  receive_tunnel_synthesis(transport, synthesis(), 9);
  // Syntheses signed with key pairs made up for each one, from two other
  // interfaces; each is valid and names a new tunnel.
  auto forge = [&](InterfaceId interface) {
    const Identity made_up = generate_identity(random);
    auto signed_record = sign_tunnel_synthesis(made_up, interface_hash, filled(0x33)).value().to_bytes();
    // Each synthesis gets its own millisecond, so the age order is strict and it is certain which
    // tunnel must go first.
    clock.advance_ms(1);
    receive_tunnel_synthesis(transport, synthesis(Bytes(signed_record.begin(), signed_record.end())), interface);
    return hash_concat(get_public_key(made_up), interface_hash);
  };
  std::vector<Hash32> from_one;
  for (int i = 0; i < 40; ++i) from_one.push_back(forge(1));
  auto on = [&](InterfaceId interface) {
    return std::count_if(transport.tunnels.begin(), transport.tunnels.end(),
                         [&](const auto& entry) { return entry.second.interface == interface; });
  };
  EXPECT_EQ(on(1), 5) << "one interface holds its share, no more";
  for (std::size_t i = 0; i < from_one.size(); ++i) {
    EXPECT_EQ(transport.tunnels.contains(from_one[i]), i >= from_one.size() - 5) << "the newest stay, at " << i;
  }
  ASSERT_TRUE(transport.tunnels.contains(tunnel_id())) << "other interfaces' tunnels are untouched";

  // The table holds 6 tunnels here and 15 more arrive. The first 6 bring it to 12, and each of the
  // other 9 pushes out the oldest: the peer's tunnel, the 5 left on interface 1, then 3 from
  // interface 2.
  for (InterfaceId interface = 2; interface <= 4; ++interface) {
    for (int i = 0; i < 5; ++i) forge(interface);
  }
  EXPECT_EQ(transport.tunnels.size(), 12u) << "the table holds its cap in all";
  EXPECT_FALSE(transport.tunnels.contains(tunnel_id())) << "the oldest of all went first";
  EXPECT_EQ(on(1), 0) << "then the next oldest";
  // 35 evictions come from the share on interface 1 (40 - 5), the other 9 from the cap on the
  // whole table.
  EXPECT_EQ(logs.events("TUNNEL_EVICTED").size(), 35u + 6u + 3u);

  // A renewed tunnel is no longer the oldest: after its renewal, only the
  // tunnels renewed before it go ahead of it.
  clock.advance_ms(1);
  receive_tunnel_synthesis(transport, synthesis(), 9);
  for (InterfaceId interface = 5; interface <= 10; ++interface) forge(interface);
  clock.advance_ms(1);
  receive_tunnel_synthesis(transport, synthesis(2), 9);
  // Eleven newcomers push out the eleven tunnels last renewed before the peer's, and the table is
  // then the peer's tunnel plus these eleven. Without the renewal just above, the peer's would
  // have been the sixth to go. One forged tunnel per interface keeps the share limit out of play.
  for (InterfaceId interface = 11; interface <= 21; ++interface) forge(interface);
  EXPECT_TRUE(transport.tunnels.contains(tunnel_id()));
  EXPECT_EQ(transport.tunnels.size(), 12u);
}

TEST_F(TunnelFixture, RenewalAtAFullShareEvictsNothing) {
  quonet_test::LogCapture logs;
  transport.config.max_tunnels_per_interface = 2;
  receive_tunnel_synthesis(transport, synthesis(), 1);
  const PathEntry entry{{blob(1800000000)}, 9'000'000, 1, std::nullopt, std::nullopt, 2};
  associate_tunnel_path(transport, 1, filled(0x10), entry, clock.now_ms());
  clock.advance_ms(1);
  const Identity other = generate_identity(random);
  auto other_record = sign_tunnel_synthesis(other, interface_hash, filled(0x33)).value().to_bytes();
  receive_tunnel_synthesis(transport, synthesis(Bytes(other_record.begin(), other_record.end())), 1);
  const Hash32 other_id = hash_concat(get_public_key(other), interface_hash);
  ASSERT_EQ(transport.tunnels.size(), 2u) << "the interface's share is full";

  // In the first round the renewed tunnel is itself the oldest on the interface, in the second the
  // other one is. Making room as if for a new tunnel would therefore lose the recorded path in one
  // round and the other tunnel in the next.
  for (std::uint8_t renewal = 2; renewal < 4; ++renewal) {
    clock.advance_ms(1);
    receive_tunnel_synthesis(transport, synthesis(renewal), 1);
    ASSERT_TRUE(transport.tunnels.contains(tunnel_id()));
    EXPECT_EQ(transport.tunnels.at(tunnel_id()).paths.size(), 1u) << "the renewed tunnel keeps its paths";
    EXPECT_TRUE(transport.tunnels.contains(other_id)) << "the other tunnel stays";
  }
  EXPECT_TRUE(logs.events("TUNNEL_EVICTED").empty());
}

// A peer announcing a new destination now and then, or a burst of them
// within one millisecond, where the oldest recordings all share the newest's
// time: the tunnel sheds old entries, never the path being recorded.
TEST_F(TunnelFixture, RecordedPathsStayWithinThePathTableCap) {
  auto destination = [](std::uint32_t n) {
    Hash16 d = filled(0xD0);
    // n is spread over the first four bytes, so each n gives a distinct destination.
    for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return d;
  };
  struct Case {
    const char* name;
    std::uint64_t step_ms;
  };
  for (const Case& c : {Case{"every 400 ms", 400}, Case{"all within one millisecond", 0}}) {
    SCOPED_TRACE(c.name);
    StorageCaps caps = StorageCaps::compact_caps();
    // A small path table cap, which also bounds the paths held by one tunnel.
    caps.paths = 64;
    Transport small{TransportConfig{}, clock, new_embedded_storage(caps), generate_identity(random)};
    receive_tunnel_synthesis(small, synthesis(), 1);
    const Tunnel& tunnel = small.tunnels.at(tunnel_id());
    std::size_t largest = 0;
    for (std::uint32_t n = 0; n < 10'000; ++n) {
      clock.advance_ms(c.step_ms);
      const PathEntry entry{{blob(1'800'000'000 + n)}, clock.now_ms() + 1'000'000, 1, std::nullopt, std::nullopt, 2};
      associate_tunnel_path(small, 1, destination(n), entry, clock.now_ms());
      ASSERT_TRUE(tunnel.paths.contains(destination(n))) << "the path just learned is kept, at " << n;
      largest = std::max(largest, tunnel.paths.size());
    }
    EXPECT_EQ(largest, 64u);
    // 64 / 16 = 4 entries go at a time, so a full tunnel does not fall below 60.
    EXPECT_GE(tunnel.paths.size(), 60u) << "a full tunnel sheds a sixteenth of its cap at once";
    // With a step of 0 all timestamps equal now, and the strict comparison below could not hold.
    if (c.step_ms > 0) {
      for (const auto& [d, path] : tunnel.paths) {
        // The 64 newest recordings are 0 to 63 * 400 = 25200 ms old. The next older one would be
        // exactly 25600 ms old and would fail this check.
        EXPECT_GT(path.timestamp, clock.now_ms() - 64 * c.step_ms) << "only the newest recordings stay";
      }
    }
    // A destination recorded again is refreshed in place, not added.
    const std::size_t before = tunnel.paths.size();
    const PathEntry again{{blob(1'800'020'000)}, clock.now_ms() + 1'000'000, 1, std::nullopt, std::nullopt, 1};
    associate_tunnel_path(small, 1, destination(9'999), again, clock.now_ms());
    EXPECT_EQ(tunnel.paths.size(), before);
  }
}

TEST_F(TunnelFixture, TimesSaturateAtTheEndOfTheClock) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Ten milliseconds before the end, adding eight hours would wrap to a small number and make the
  // tunnel look long expired.
  clock.set_ms(MAX - 10);
  receive_tunnel_synthesis(transport, synthesis(), 1);
  EXPECT_EQ(transport.tunnels.at(tunnel_id()).expires, MAX);
  const PathEntry entry{{}, MAX, 1, std::nullopt, std::nullopt, 1};
  associate_tunnel_path(transport, 1, filled(1), entry, clock.now_ms());
  EXPECT_EQ(transport.tunnels.at(tunnel_id()).expires, MAX);

  transport.job_times.tunnel_expiry_ms = MAX - 100;
  // Only 99 ms have passed since the last run. A wrapping sum MAX - 100 + 60000 would come out as
  // 59899 and make the job look due; the saturated sum is MAX, so it waits until the clock gets
  // there.
  clock.set_ms(MAX - 1);
  expire_tunnels(transport);
  EXPECT_EQ(transport.job_times.tunnel_expiry_ms, MAX - 100) << "the next run is due at the saturated time";
  clock.set_ms(MAX);
  expire_tunnels(transport);
  EXPECT_EQ(transport.job_times.tunnel_expiry_ms, MAX);
  ASSERT_TRUE(transport.tunnels.contains(tunnel_id()));
  EXPECT_EQ(transport.tunnels.at(tunnel_id()).paths.size(), 1u) << "a path recorded near the end does not wrap";
}

}  // namespace
}  // namespace quonet_core::transport
