#include "quonet_std/interfaces/auto/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/interfaces/auto/orchestrator_steps.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::auto_;
using quonet_core::as_bytes;
using quonet_std::driver::TrySend;
using quonet_std_test::RecordCapture;

Ipv6Address v6(const char* text) {
  Ipv6Address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// The node runtime as the peer side sees it: real queues on an io_context
// that never runs, a new-interface channel that answers as told.
class FakeHost final : public AutoPeerHost {
 public:
  NewPeer make_peer(quonet_std::driver::InterfaceSettings settings, const Ipv6SocketAddress& peer,
                    const NicState& nic) override {
    send_targets.push_back({peer, nic.name});
    auto pair = quonet_std::driver::make_interface_pair(io.get_executor(), std::move(settings));
    return {std::move(pair.entry), PeerInboundSender(pair.handle.inbound), pair.handle.stats};
  }
  TrySend offer_interface(quonet_std::driver::InterfaceEntry&& entry) override {
    if (on_offer) on_offer(entry);
    if (channel != TrySend::Sent) return channel;
    entries.push_back(std::move(entry));
    return TrySend::Sent;
  }
  void publish_peer_count(std::size_t count) override { counts.push_back(count); }

  quonet_std::driver::InterfaceEntry* entry_named(std::string_view name) {
    for (auto& e : entries) {
      if (e.name_text == name) return &e;
    }
    return nullptr;
  }

  asio::io_context io;
  TrySend channel = TrySend::Sent;
  std::function<void(const quonet_std::driver::InterfaceEntry&)> on_offer;
  std::vector<quonet_std::driver::InterfaceEntry> entries;
  std::vector<std::pair<Ipv6SocketAddress, std::string>> send_targets;
  std::vector<std::size_t> counts;
};

constexpr InstanceNonce OWN_NONCE = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr InstanceNonce PEER_NONCE = {2, 2, 2, 2, 2, 2, 2, 2};

struct Fixture {
  explicit Fixture(std::string group = "varimesh") {
    state.settings.group_id = std::move(group);
    state.settings.id = 7;
    state.settings.name = "Default Interface";
    state.tag = group_tag(state.settings.group_id);
    state.nonce = OWN_NONCE;
    state.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100);
    nics.push_back(make_nic_state("eth0", v6("fe80::aa"), 2, state.settings.group_id, OWN_NONCE, 42671));
    nics.push_back(make_nic_state("wlan0", v6("fe80::bb"), 3, state.settings.group_id, OWN_NONCE, 42671));
  }

  // The discovery packet a node at `address` sends, cut to `length`.
  std::vector<std::uint8_t> packet(const char* address, std::size_t length = 42, std::uint16_t port = 42671,
                                   InstanceNonce nonce = PEER_NONCE) const {
    const auto token = discovery_token(as_bytes(state.settings.group_id), as_bytes(address));
    const auto full = build_discovery_packet(token, nonce, port);
    std::vector<std::uint8_t> out(full.begin(), full.end());
    out.resize(length, 0xEE);
    return out;
  }

  // True when it made a peer whose interface the channel took.
  bool discover(const char* address, std::size_t length = 42, std::uint16_t port = 42671, std::size_t nic = 0,
                std::uint64_t now = 0, InstanceNonce nonce = PEER_NONCE) {
    return handle_discovery_packet(packet(address, length, port, nonce), {v6(address), 5555, nics[nic].index},
                                   nics[nic], state, host, now);
  }

  // First, so that the queues the peers hold go before their io_context.
  FakeHost host;
  AutoPeerState state;
  std::vector<NicState> nics;
};

TEST(AutoPeers, DiscoveryPacketsMakePeersByAddressAndDataPort) {
  RecordCapture capture;
  Fixture f;
  EXPECT_TRUE(f.discover("fe80::1c2b:3aff:4d5e:6f70", 32));  // no port: ours
  EXPECT_TRUE(f.discover("fe80::1c2b:3aff:4d5e:6f70", 42, 42672));
  EXPECT_FALSE(f.discover("fe80::1c2b:3aff:4d5e:6f70", 40, 0, 0, 1000));      // a nonce but no port: the first peer
  EXPECT_FALSE(f.discover("fe80::1c2b:3aff:4d5e:6f70", 64, 42671, 1, 2000));  // another NIC, same key: still one

  ASSERT_EQ(f.state.peers.size(), 2u);
  ASSERT_EQ(f.host.entries.size(), 2u);
  const auto& first = f.host.entries[0];
  EXPECT_EQ(first.name_text, "auto/eth0/4d5e6f70");
  EXPECT_EQ(first.interface_id, 100u);
  EXPECT_EQ(first.hw_mtu, 1196u);
  EXPECT_EQ(first.mode_byte, static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full));
  EXPECT_EQ(first.kind_byte, static_cast<std::uint8_t>(quonet_core::InterfaceKind::Auto));
  EXPECT_EQ(first.outbound->capacity(), 64u);
  EXPECT_FALSE(first.ifac.has_value());
  EXPECT_EQ(f.host.entries[1].name_text, "auto/eth0/4d5e6f70:42672");
  EXPECT_EQ(f.host.entries[1].interface_id, 101u);
  // Registered with a live peer: online, as the status shows it.
  for (const auto& e : f.host.entries) EXPECT_EQ(e.stats->online.load(), 1u) << e.name_text;
  // The send task aims at the announced data port, not the datagram's source port.
  EXPECT_EQ(f.host.send_targets[1].first, (Ipv6SocketAddress{v6("fe80::1c2b:3aff:4d5e:6f70"), 42672, 2}));

  const AutoPeer& peer = f.state.peers.at(PeerKey{v6("fe80::1c2b:3aff:4d5e:6f70"), 42671});
  EXPECT_EQ(peer.nic_name, "eth0");
  EXPECT_EQ(peer.scope_id, 2u);
  EXPECT_EQ(peer.last_heard_ms, 2000u);
  EXPECT_EQ(peer.last_direct_announcement_ms, 0u);
  EXPECT_EQ(f.host.counts, (std::vector<std::size_t>{1, 2}));
  // Each peer is the section's, as a server's connection is its server's,
  // and told apart by its address: the transport and the driver thin its
  // lines in the section's counters, not in counters of its own.
  for (const auto& e : f.host.entries) {
    ASSERT_TRUE(e.accepted_by.has_value()) << e.name_text;
    EXPECT_EQ(e.accepted_by->id, 7u);
    EXPECT_EQ(e.accepted_by->name, "Default Interface");
    EXPECT_EQ(e.log_source, "fe80::1c2b:3aff:4d5e:6f70");
  }
  // The second peer of the address within a second is counted, not told.
  const auto lines = capture.messages_containing("AutoInterface: new peer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "AutoInterface: new peer fe80::1c2b:3aff:4d5e:6f70:42671 on eth0 (id=100, name=auto/eth0/4d5e6f70)");
}

// A host on the link can be as many peers as the caps let it, and come and
// go as them at will: new and timed-out peers of all addresses together
// write a line or two a second, and the node's auto interfaces share them.
TEST(AutoPeers, ComingAndGoingPeersAreThinnedForTheWholeNode) {
  RecordCapture capture;
  quonet_std::SharedThinnedLines node_lines;
  Fixture first;
  Fixture second;
  first.state.share_lines(node_lines);
  second.state.share_lines(node_lines);
  first.state.max_peers_per_nic = second.state.max_peers_per_nic = 1000;
  for (int i = 0; i < 64; ++i) {
    const std::string address = "fe80::" + std::to_string(i + 1);
    EXPECT_TRUE((i % 2 == 0 ? first : second).discover(address.c_str(), 42, 42671, 0, 1000));
  }
  EXPECT_EQ(first.state.peers.size() + second.state.peers.size(), 64u);
  const auto made = capture.messages_containing("AutoInterface: new peer fe80::");
  EXPECT_GE(made.size(), 1u);
  EXPECT_LE(made.size(), 4u);

  AutoTimings timings;
  for (Fixture* f : {&first, &second})
    run_peer_job(f->state, f->nics, f->host, 1000 + timings.peering_timeout_ms + 1, timings);
  EXPECT_TRUE(first.state.peers.empty());
  EXPECT_TRUE(second.state.peers.empty());
  const auto gone = capture.messages_containing("timed out");
  EXPECT_GE(gone.size(), 1u);
  EXPECT_LE(gone.size(), 4u);
}

// Anyone on the link can compute a token and name ports without end: one
// address makes at most a few peers, one NIC at most its cap, a full table
// refuses new peers with a warning a second and keeps every live one.
TEST(AutoPeers, PeersPerAddressAndPerNicAreCapped) {
  RecordCapture capture;
  Fixture f;
  f.state.max_peers_per_nic = 6;
  for (std::uint16_t port = 1000; port < 9000; ++port) f.discover("fe80::1", 42, port, 0, 5000);
  EXPECT_EQ(f.state.peers.size(), quonet_std::interfaces::auto_::AUTO_MAX_PEERS_PER_ADDRESS);
  // A known peer is still heard; other addresses still get in, up to the NIC's cap.
  EXPECT_FALSE(f.discover("fe80::1", 42, 1000, 0, 6000));
  EXPECT_EQ(f.state.peers.at(PeerKey{v6("fe80::1"), 1000}).last_heard_ms, 6000u);
  EXPECT_TRUE(f.discover("fe80::2", 42, 1000, 0, 6000));
  EXPECT_TRUE(f.discover("fe80::3", 42, 1000, 0, 6000));
  EXPECT_FALSE(f.discover("fe80::4", 42, 1000, 0, 6000));
  // The cap is per NIC: the other one takes the same address.
  EXPECT_TRUE(f.discover("fe80::4", 42, 1000, 1, 6000));
  EXPECT_EQ(f.state.peers.size(), 7u);
  EXPECT_EQ(f.host.entries.size(), 7u);

  // Thousands of refusals, nearly all within a second: a line or two.
  const auto refused = capture.messages_containing("refused: ");
  ASSERT_GE(refused.size(), 1u);
  EXPECT_LE(refused.size(), 2u);
  EXPECT_EQ(refused[0].message,
            "AutoInterface: new peer fe80::1:1004 on eth0 refused: 4 peers from that address already");
}

TEST(AutoPeers, OwnEchoesBadTokensAndShortPacketsMakeNoPeer) {
  RecordCapture capture;
  Fixture f;
  EXPECT_FALSE(f.discover("fe80::aa", 42, 42671, 0, 700, OWN_NONCE));
  EXPECT_EQ(f.nics[0].last_echo_ms, 700u);
  EXPECT_FALSE(f.nics[1].last_echo_ms.has_value());

  auto wrong = f.packet("fe80::aa");
  wrong[3] ^= 1;
  handle_discovery_packet(wrong, {v6("fe80::aa"), 1, 2}, f.nics[0], f.state, f.host, 800);
  // A valid token for another address does not pass from this one.
  handle_discovery_packet(f.packet("fe80::bb"), {v6("fe80::cc"), 1, 2}, f.nics[0], f.state, f.host, 800);
  handle_discovery_packet(std::vector<std::uint8_t>(31, 0), {v6("fe80::cc"), 1, 2}, f.nics[0], f.state, f.host, 800);
  EXPECT_TRUE(f.state.peers.empty());
  EXPECT_TRUE(f.host.entries.empty());
  EXPECT_EQ(*f.state.next_interface_id, 100u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: invalid discovery token from").size(), 2u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: malformed discovery packet (31 bytes)").size(), 1u);

  // Another node on the same host (same address, other nonce) is a peer.
  f.discover("fe80::aa", 42, 42672);
  EXPECT_EQ(f.state.peers.size(), 1u);
}

TEST(AutoPeers, PeerInterfacesCarryTheSectionsAccessCodeAndGroupTag) {
  Fixture f("abc");
  const auto ifac = quonet_core::derive_ifac_identity(as_bytes("net"), as_bytes("secret"), 16);
  ASSERT_TRUE(ifac.has_value());
  f.state.settings.ifac = *ifac;
  f.discover("fe80::1:2:3:4");
  ASSERT_EQ(f.host.entries.size(), 1u);
  ASSERT_TRUE(f.host.entries[0].ifac.has_value());
  EXPECT_EQ(f.host.entries[0].ifac->key, ifac->key);
  EXPECT_EQ(f.host.entries[0].ifac->size, 16u);
  EXPECT_EQ(f.host.entries[0].name_text, "auto/eth0/00030004#" + *group_tag("abc"));
}

TEST(AutoPeers, AFullOrClosedChannelUndoesThePeerAndTheNextPacketRetries) {
  RecordCapture capture;
  Fixture f;
  f.host.channel = TrySend::Full;
  std::shared_ptr<quonet_std::InterfaceStats> refused;
  f.host.on_offer = [&](const quonet_std::driver::InterfaceEntry& e) { refused = e.stats; };
  EXPECT_FALSE(f.discover("fe80::5"));
  EXPECT_TRUE(f.state.peers.empty());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->online.load(), 0u) << "an interface nobody took is never online";
  EXPECT_EQ(f.host.counts, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(capture.messages_containing("AutoInterface: new-interface channel full, cannot register peer fe80::5:42671")
                .size(),
            1u);
  f.host.channel = TrySend::Closed;
  EXPECT_FALSE(f.discover("fe80::5"));
  EXPECT_EQ(capture.messages_containing("AutoInterface: event loop gone, cannot register peer").size(), 1u);
  f.host.channel = TrySend::Sent;
  EXPECT_TRUE(f.discover("fe80::5"));
  ASSERT_EQ(f.host.entries.size(), 1u);
  EXPECT_EQ(f.host.entries[0].interface_id, 102u);  // two ids were used up
  EXPECT_EQ(f.state.peers.size(), 1u);
}

TEST(AutoPeers, DataIsTakenOnlyFromDiscoveredPeersAndQueuedOnce) {
  RecordCapture capture;
  Fixture f;
  f.discover("fe80::7");
  auto& entry = f.host.entries.at(0);
  const std::vector<std::uint8_t> frame = {1, 2, 3, 4};

  receive_data_frame(frame, {v6("fe80::8"), 42671, 2}, f.state, 10);                            // unknown address
  receive_data_frame(std::vector<std::uint8_t>{5, 6}, {v6("fe80::7"), 42672, 2}, f.state, 10);  // other port
  receive_data_frame({}, {v6("fe80::7"), 42671, 2}, f.state, 10);                               // empty
  EXPECT_EQ(capture.messages_containing("AutoInterface: data from unknown peer").size(), 2u);
  EXPECT_FALSE(entry.inbound->try_receive().has_value());

  receive_data_frame(frame, {v6("fe80::7"), 42671, 2}, f.state, 3000);
  const auto got = entry.inbound->try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, frame);
  EXPECT_EQ(entry.stats->rx_bytes.load(), 4u);
  EXPECT_EQ(f.state.peers.begin()->second.last_heard_ms, 3000u);
}

TEST(AutoPeers, DuplicateWindowAndRingSize) {
  Fixture f;
  f.discover("fe80::7");
  auto& entry = f.host.entries.at(0);
  const Ipv6SocketAddress from{v6("fe80::7"), 42671, 2};
  auto delivered = [&] {
    std::size_t n = 0;
    while (entry.inbound->try_receive()) ++n;
    return n;
  };
  const std::vector<std::uint8_t> a = {0xAA};
  receive_data_frame(a, from, f.state, 1000);
  receive_data_frame(a, from, f.state, 1749);  // within 0.75 s: dropped
  EXPECT_EQ(delivered(), 1u);
  receive_data_frame(a, from, f.state, 1750);  // 0.75 s after the first: taken and recorded again
  receive_data_frame(a, from, f.state, 2499);  // within 0.75 s of the second
  EXPECT_EQ(delivered(), 1u);

  // After 47 other frames the repeat is caught, after 48 it passes.
  for (std::size_t others : {47u, 48u}) {
    RecentFrames ring;
    const std::vector<std::uint8_t> first = {0x01};
    EXPECT_FALSE(ring.is_duplicate_frame(first, 0));
    for (std::size_t i = 0; i < others; ++i) {
      const std::vector<std::uint8_t> other = {0x02, static_cast<std::uint8_t>(i)};
      EXPECT_FALSE(ring.is_duplicate_frame(other, 1));
    }
    EXPECT_EQ(ring.is_duplicate_frame(first, 2), others == 47) << others;
    EXPECT_EQ(ring.size(), 48u);
  }
}

TEST(AutoPeers, FullAndClosedInboundQueues) {
  RecordCapture capture;
  Fixture f;
  f.discover("fe80::7");
  const Ipv6SocketAddress from{v6("fe80::7"), 42671, 2};
  for (std::uint8_t i = 0; i < 65; ++i) receive_data_frame(std::vector<std::uint8_t>{i, 0}, from, f.state, 0);
  EXPECT_EQ(capture.messages_containing("AutoInterface: incoming channel full for").size(), 1u);
  // The lost frame's bytes stay counted.
  EXPECT_EQ(f.host.entries[0].stats->rx_bytes.load(), 130u);
  f.host.entries.clear();  // the event loop dropped the interface
  receive_data_frame(std::vector<std::uint8_t>{9, 9, 9}, from, f.state, 0);
  EXPECT_EQ(capture.messages_containing("AutoInterface: incoming channel closed for").size(), 1u);
}

TEST(AutoPeerJob, SilentPeersTimeOutAndTheirQueuesEnd) {
  RecordCapture capture;
  Fixture f;
  f.discover("fe80::7", 42, 42671, 0, 0);
  f.discover("fe80::8", 42, 42671, 1, 10'000);
  run_peer_job(f.state, f.nics, f.host, 22'000);
  EXPECT_EQ(f.state.peers.size(), 2u);  // exactly 22 s is not yet too long
  run_peer_job(f.state, f.nics, f.host, 22'001);
  ASSERT_EQ(f.state.peers.size(), 1u);
  EXPECT_EQ(f.host.counts.back(), 1u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: peer fe80::7:42671 on eth0 timed out").size(), 1u);
  // The event loop finds the removed peer's inbound queue ended, and the
  // status its interface down until then.
  EXPECT_FALSE(f.host.entries[0].inbound->queue().is_open());
  EXPECT_TRUE(f.host.entries[1].inbound->queue().is_open());
  EXPECT_EQ(f.host.entries[0].stats->online.load(), 0u);
  EXPECT_EQ(f.host.entries[1].stats->online.load(), 1u);

  // Heard again: a new peer with a new id and the old name.
  f.discover("fe80::7", 42, 42671, 0, 23'000);
  EXPECT_EQ(f.host.entries.back().interface_id, 102u);
  EXPECT_EQ(f.host.entries.back().name_text, f.host.entries[0].name_text);
}

TEST(AutoPeerJob, ReversePeeringGoesThroughThePeersOwnNic) {
  Fixture f;
  f.discover("fe80::7", 42, 42671, 1, 0);  // found on wlan0
  f.discover("fe80::8", 42, 42672, 0, 0);  // on eth0, own port
  EXPECT_TRUE(run_peer_job(f.state, f.nics, f.host, 5'200).empty());
  auto sends = run_peer_job(f.state, f.nics, f.host, 5'201);
  ASSERT_EQ(sends.size(), 2u);
  std::sort(sends.begin(), sends.end(), [](const auto& a, const auto& b) { return a.nic < b.nic; });
  EXPECT_EQ(sends[0].nic, 0u);
  EXPECT_EQ(sends[0].to, (Ipv6SocketAddress{v6("fe80::8"), 29717, 2}));
  EXPECT_EQ(sends[0].packet, f.nics[0].packet);
  EXPECT_EQ(sends[1].nic, 1u);
  EXPECT_EQ(sends[1].to, (Ipv6SocketAddress{v6("fe80::7"), 29717, 3}));
  EXPECT_EQ(sends[1].packet, f.nics[1].packet);
  EXPECT_TRUE(run_peer_job(f.state, f.nics, f.host, 10'000).empty());
  EXPECT_EQ(run_peer_job(f.state, f.nics, f.host, 10'402).size(), 2u);
  // A NIC name no longer in the list: the time moves on, nothing is sent.
  f.nics[1].name = "gone0";
  const auto later = run_peer_job(f.state, f.nics, f.host, 15'603);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].nic, 0u);
}

TEST(AutoPeerJob, CarrierLostAndRecoveredAreLoggedOncePerChange) {
  RecordCapture capture;
  Fixture f;
  run_peer_job(f.state, f.nics, f.host, 60'000);  // no echo yet: no verdict
  f.nics[0].last_echo_ms = 1'000;
  run_peer_job(f.state, f.nics, f.host, 7'500);
  EXPECT_FALSE(f.nics[0].carrier_lost);
  run_peer_job(f.state, f.nics, f.host, 7'501);
  run_peer_job(f.state, f.nics, f.host, 11'501);
  EXPECT_TRUE(f.nics[0].carrier_lost);
  f.nics[0].last_echo_ms = 12'000;
  run_peer_job(f.state, f.nics, f.host, 15'501);
  run_peer_job(f.state, f.nics, f.host, 16'000);
  EXPECT_FALSE(f.nics[0].carrier_lost);
  const auto lost = capture.messages_containing("AutoInterface: multicast echo timeout on eth0. Carrier lost.");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(lost[0].target, AUTO_ORCHESTRATOR_LOG_TARGET);
  EXPECT_EQ(capture.messages_containing("AutoInterface: carrier recovered on eth0").size(), 1u);
  EXPECT_TRUE(capture.messages_containing("wlan0").empty());
}

TEST(AutoOrchestratorLines, NicWaitAndBindFailures) {
  RecordCapture capture;
  for (std::uint64_t n : {1u, 2u, 29u, 30u, 60u}) log_no_usable_nic(n, (n - 1) * 10'000 + 400);
  log_nic_appeared(1, 0);
  log_nic_appeared(3, 20'600);
  log_bind_failure(true, "unicast", "eth0", "Address in use");
  log_bind_failure(false, "data", "eth0", "Cannot assign requested address");
  std::vector<std::pair<quonet_core::log::Level, std::string>> got;
  for (const auto& e : capture.entries()) got.emplace_back(e.level, e.message);
  using L = quonet_core::log::Level;
  const std::vector<std::pair<L, std::string>> want = {
      {L::Warn,
       "AutoInterface: no usable network interface yet, not giving up, re-checking every 10s until one "
       "appears"},
      {L::Debug, "AutoInterface: no usable network interface on check 2, still looking"},
      {L::Debug, "AutoInterface: no usable network interface on check 29, still looking"},
      {L::Warn, "AutoInterface: still no usable network interface after 290s (30 checks), still looking"},
      {L::Warn, "AutoInterface: still no usable network interface after 590s (60 checks), still looking"},
      {L::Info, "AutoInterface: a usable network interface appeared after 21s (3 checks), coming up now"},
      {L::Warn, "AutoInterface: failed to bind unicast on eth0: Address in use"},
      {L::Debug, "AutoInterface: failed to bind data on eth0 (re-check): Cannot assign requested address"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
