// Driver policy: the peer-up announce gate, the EU 868 MHz airtime default,
// access-code settings and the transport settings given at registration.

#include "quonet_std/driver/interface_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string_view>

#include "quonet_core/clock.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/interfaces/vnode/build.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::driver;
using quonet_std::interfaces::vnode::eu868_default_airtime_limit;
using quonet_core::Hash16;
using quonet_std::config::InterfaceConfig;
using quonet_std_test::RecordCapture;

// Every byte holds the tag, so different tags make different ids and a test can name a peer by one
// small number.
Hash16 peer_id(std::uint8_t tag) {
  Hash16 h{};
  h.fill(tag);
  return h;
}

// A node with interface 1 registered, plus the gate's table kept beside it, so offers made through
// one GateNode meet the slots left by earlier ones. The clock and the random source are declared
// before the node because its constructor uses them and because the node must be destroyed before
// them.
struct GateNode {
  // The rate limit does not run on this clock: offer hands the gate its own now_ms and has_clock.
  // The transport keeps using it, which is why setting its Unix time later changes what
  // node_has_clock answers.
  quonet_core::ManualClock clock{5'000'000, 1'800'000'000};
  quonet_core::SeededRandom random{11};
  std::unique_ptr<quonet_core::node::NodeCore> node;
  PeerAnnounceTable table;

  // Passing false leaves the node without a destination, so a peer that comes up finds nothing to
  // announce.
  explicit GateNode(bool with_destination = true) {
    node = std::make_unique<quonet_core::node::NodeCore>(
        quonet_core::transport::Transport({}, clock,
                                          quonet_core::transport::new_embedded_storage(
                                              quonet_core::transport::StorageCaps::compact_caps()),
                                          quonet_core::generate_identity(random)),
        quonet_core::node::NodeSettings{}, random);
    node->transport.register_interface(1, "pair");
    if (with_destination) {
      auto identity = quonet_core::generate_identity(random);
      node->register_destination(quonet_core::create_destination(identity, quonet_core::Direction::In,
                                                                 quonet_core::DestinationType::Single, "quonet",
                                                                 {"gate"})
                                     .value());
    }
  }

  // The reason of the one gate record written, "tx" for ANNOUNCE_TX.
  std::string offer(RecordCapture& log, std::uint8_t peer, std::uint64_t now_ms, bool has_clock = true) {
    // The log is shared by all offers of a test, so the count taken before the call marks where
    // this offer's records begin.
    const std::size_t before = log.entries().size();
    auto out = announce_on_peer_up(*node, table, 1, peer_id(peer), now_ms, has_clock);
    auto all = log.entries();
    // Records of other events are passed over, and the first gate record decides the result. The
    // record must also agree with the actions: a logged announce has some, a withheld one has
    // none.
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].event == "ANNOUNCE_TX") {
        EXPECT_FALSE(out.actions.empty());
        EXPECT_EQ(all[i].field("peer"), quonet_core::to_hex(peer_id(peer)));
        return "tx";
      }
      if (all[i].event == "ANNOUNCE_WITHHELD") {
        EXPECT_TRUE(out.actions.empty());
        return all[i].field("reason");
      }
    }
    // With no gate record, "silent" means that nothing was sent either. "unlogged" means actions
    // came back without a record; no test expects that text, so the comparison fails and shows it.
    return out.actions.empty() ? "silent" : "unlogged";
  }
};

// The window is 900,000 ms for each peer and its end is inclusive. After an announce at 1,000,000
// the offer at 1,899,999 is withheld, and the one at 1,900,000 goes out.
TEST(PeerAnnounceGate, RateLimitAndClock) {
  RecordCapture log;
  GateNode g;
  EXPECT_EQ(g.offer(log, 1, 1'000'000), "tx");
  EXPECT_EQ(g.offer(log, 1, 1'000'000 + 899'999), "rate-limited");
  EXPECT_EQ(g.offer(log, 1, 1'000'000 + 900'000), "tx");
  EXPECT_EQ(g.table.slots[0]->announced_ms, 1'900'000u) << "the slot's time is renewed";
  // One millisecond into the renewed window. Measured from the first announce this would be
  // 900,001 ms and would pass, so the answer proves that the second announce restarted the count.
  EXPECT_EQ(g.offer(log, 1, 1'900'001), "rate-limited");

  // Peer 2 has not been seen before, so the rate limit cannot be what stops it; the missing clock
  // alone does.
  EXPECT_EQ(g.offer(log, 2, 2'000'000, false), "no-clock");
  EXPECT_FALSE(g.table.slots[1]) << "a withheld peer takes no slot";
  // A time behind the slot's counts as no time passed.
  EXPECT_EQ(g.offer(log, 1, 10), "rate-limited");
}

// Both ends of the accepted range belong to it: 1791397216 and 7258118400 count as a clock, while
// one second below the first or above the second does not. Without any Unix time, the node has a
// clock only if the transport's wall estimate has reached Estimated.
TEST(PeerAnnounceGate, ClockPlausibilityBounds) {
  struct Case {
    // Empty: the clock can give no Unix time at all.
    std::optional<std::uint64_t> unix_secs;
    bool estimated;
    bool has_clock;
  };
  const Case cases[] = {
      {1791397215, false, false}, {1791397216, false, true}, {7258118400, false, true},
      {7258118401, false, false}, {std::nullopt, false, false}, {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // A new node for each case, so an Estimated state set by one case cannot carry over into
    // another.
    GateNode g;
    g.clock.set_unix_secs(c.unix_secs);
    if (c.estimated) g.node->transport.wall_clock.state = quonet_core::transport::WallEstimateState::Estimated;
    EXPECT_EQ(node_has_clock(g.node->transport), c.has_clock) << c.unix_secs.value_or(0) << " " << c.estimated;
  }
}

// The table holds 32 peers. When it is full, a new peer takes the lowest-numbered slot that is at
// least 900,000 ms old; if there is none, it takes the slot with the earliest time.
TEST(PeerAnnounceGate, ThirtyThirdPeerTakesFirstExpiredElseOldest) {
  RecordCapture log;
  {
    GateNode g;
    // Tags 100 to 131 fill slots 0 to 31 in order, with times 10,000 to 10,031. Tag 200 lies
    // outside that range, so it is a 33rd peer and not a repeat.
    for (std::uint8_t i = 0; i < 32; ++i) g.offer(log, 100 + i, 10'000 + i);
    // No slot is 900000 ms old: the oldest (slot 0) goes.
    EXPECT_EQ(g.offer(log, 200, 20'000), "tx");
    EXPECT_EQ(g.table.slots[0]->peer, peer_id(200));
    // The neighbour is untouched: making room costs one slot, and the others are not shifted.
    EXPECT_EQ(g.table.slots[1]->peer, peer_id(101));
  }
  {
    GateNode g;
    // Slots get 500,000 plus their index, apart from slot 3 at 100 and slot 7 at 0. The times may
    // jump back between offers because each peer here is new and is not measured against another
    // peer's slot.
    for (std::uint8_t i = 0; i < 32; ++i) {
      std::uint64_t t = 500'000 + i;
      if (i == 3) t = 100;
      if (i == 7) t = 0;
      g.offer(log, 100 + i, t);
    }
    // Slots 3 and 7 are both expired; 7 is older, but the first expired wins.
    EXPECT_EQ(g.offer(log, 200, 900'150), "tx");
    EXPECT_EQ(g.table.slots[3]->peer, peer_id(200));
    EXPECT_EQ(g.table.slots[7]->peer, peer_id(107));
  }
}

// An offer that finds no destination sends and logs nothing, yet still takes a slot. The second
// offer, 1,000 ms later, is therefore answered by the rate limit, which is checked before the gate
// learns that there is nothing to send.
TEST(PeerAnnounceGate, NothingToAnnounceRecordsPeerSilently) {
  RecordCapture log;
  GateNode g(false);
  EXPECT_EQ(g.offer(log, 9, 1'000), "silent");
  ASSERT_TRUE(g.table.slots[0]);
  EXPECT_EQ(g.offer(log, 9, 2'000), "rate-limited");
}

// The limit is counted in hundredths of a percent, so 10.0% is 1000 and 0.1% is 10. An explicit
// value is kept even above the band's default, which then only adds a record; zero means unlimited
// and so counts as above it.
TEST(Eu868AirtimeDefault, Table) {
  struct Case {
    // Empty: the key is not set, so the default for the frequency applies if there is one.
    std::optional<double> configured;
    std::uint32_t frequency;
    // Empty: no limit results, as for 868650000 Hz, where an unset key finds no default and stays
    // unset without a record.
    std::optional<std::uint16_t> limit;
    std::string message;  // empty: no record at all
  };
  // The last row shows the upper bound: 1000.0% would be 100,000 hundredths, which does not fit 16
  // bits, so the result is held at 65535. At 915000000 Hz no EU868 default is compared, hence no
  // record.
  const Case cases[] = {
      {std::nullopt, 869525000, 1000,
       "VNode: no airtime_limit_long set; applying ETSI EU868 lawful default for 869525000 Hz -> 10.0% duty cycle "
       "(lt_alock=1000)"},
      {std::nullopt, 868650000, std::nullopt, ""},
      {5.0, 868000000, 500,
       "airtime_limit_long 5.00% exceeds the ETSI EU868 lawful default 1.0% for 868000000 Hz; honouring the explicit "
       "value"},
      {0.0, 869525000, 0,
       "airtime_limit_long 0% (unlimited) exceeds the ETSI EU868 lawful default 10.0% for 869525000 Hz; honouring the "
       "explicit value"},
      {std::nullopt, 863000000, 10,
       "VNode: no airtime_limit_long set; applying ETSI EU868 lawful default for 863000000 Hz -> 0.1% duty cycle "
       "(lt_alock=10)"},
      {0.5, 865000000, 50, ""},
      {1000.0, 915000000, 65535, ""},
  };
  for (const Case& c : cases) {
    // A capture for each case, so the record count below belongs to a single call.
    RecordCapture log;
    EXPECT_EQ(eu868_default_airtime_limit(c.configured, c.frequency), c.limit) << c.frequency;
    auto records = log.entries();
    if (c.message.empty()) {
      EXPECT_TRUE(records.empty()) << c.frequency;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.frequency;
      EXPECT_EQ(records[0].message, c.message);
    }
  }
}

// Sets the name and type and leaves the other keys at their defaults, so a test spells out just
// the settings it is about.
InterfaceConfig iface(std::string type, std::string name = "x") {
  InterfaceConfig c;
  c.name = std::move(name);
  c.type = std::move(type);
  return c;
}

// Every configurable type has one row, found by its exact name, and the
// row's kind byte is the one the core shows the type by.
TEST(InterfaceTypes, RowsAgreeWithTheCoresKinds) {
  // insert reports false in second when the name is already there, which turns the set into a
  // check for duplicate rows.
  std::set<std::string_view> names;
  for (const quonet_std::config::InterfaceType& row : quonet_std::config::interface_types()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Addresses are compared, so the lookup has to return this very row of the table and not a
    // copy with equal contents.
    EXPECT_EQ(quonet_std::config::find_interface_type(row.name), &row) << row.name;
    EXPECT_EQ(row.kind, quonet_core::interface_kind_for_type(row.name)) << row.name;
    EXPECT_EQ(row.default_ifac_size, row.slow ? 8u : 16u) << row.name;
  }
  // The lookup neither folds case nor trims: a lower-case name and one with a trailing space both
  // miss. The empty name misses too, as do two interface names that have no row.
  for (std::string_view other : {"tcpserverinterface", "TCPServerInterface ", "LocalServerInterface",
                                 "BackboneInterface", ""}) {
    EXPECT_EQ(quonet_std::config::find_interface_type(other), nullptr) << other;
  }
}

// Sizes from 1 to 64 are accepted, and 0 and 65 are refused as configuration errors. An unset size
// falls back to the type's own, 8 for KISSInterface and 16 for TCPClientInterface.
TEST(InterfaceIfac, DefaultSizesAndRefusals) {
  RecordCapture log;
  const std::string secret = "correct horse battery staple";
  struct Case {
    std::string type;
    std::optional<std::size_t> size;
    std::optional<std::size_t> expect;  // none: a configuration error
  };
  const Case cases[] = {
      {"KISSInterface", std::nullopt, 8},      {"VNodeMultiInterface", std::nullopt, 8},
      {"TCPClientInterface", std::nullopt, 16}, {"UDPInterface", std::nullopt, 16},
      {"TCPClientInterface", 64, 64},           {"KISSInterface", 1, 1},
      {"TCPClientInterface", 0, std::nullopt},  {"TCPClientInterface", 65, std::nullopt},
  };
  for (const Case& c : cases) {
    InterfaceConfig config = iface(c.type);
    config.networkname = "mesh";
    config.passphrase = secret;
    config.ifac_size = c.size;
    // The result has two layers. The outer one fails on a bad configuration; the inner one is
    // empty when the configuration is fine but asks for no access code. Both must be tested before
    // the size is read.
    auto built = build_interface_ifac(config);
    if (c.expect) {
      ASSERT_TRUE(built) << c.type;
      ASSERT_TRUE(*built);
      EXPECT_EQ((*built)->size, *c.expect);
    } else {
      ASSERT_FALSE(built) << c.type << " " << *c.size;
      EXPECT_EQ(built.error().kind, quonet_std::RuntimeError::Kind::Configuration);
      EXPECT_TRUE(built.error().detail.starts_with("Failed to create IFAC config: ")) << built.error().detail;
      // The passphrase must not leak into the error text; the loop after the cases holds the log
      // to the same rule.
      EXPECT_EQ(built.error().detail.find(secret), std::string::npos);
    }
  }
  EXPECT_FALSE(*build_interface_ifac(iface("KISSInterface"))) << "no name and no passphrase: no access code";
  for (const auto& r : log.entries()) EXPECT_EQ(r.message.find(secret), std::string::npos);

  // Every entry an interface made gets the code; one that has its own keeps it.
  InterfaceConfig config = iface("TCPServerInterface");
  config.passphrase = secret;
  // Entry 0 starts bare, entry 1 gets a code of its own and entry 2 a hardware MTU, so one call
  // shows all three treatments.
  std::vector<InterfaceEntry> entries(3);
  InterfaceConfig own = iface("KISSInterface");
  own.networkname = "other";
  // The size tells the two codes apart: this one takes 8 from its KISS type, while the server's
  // configuration would give 16.
  entries[1].ifac = build_interface_ifac(own).value();
  entries[2].hw_mtu = 16384;
  ASSERT_TRUE(apply_ifac_to_entries(config, entries));
  EXPECT_EQ(entries[0].ifac->size, 16u);
  EXPECT_EQ(entries[1].ifac->size, 8u);
  EXPECT_EQ(entries[2].ifac->size, 16u);
  EXPECT_EQ(*entries[2].hw_mtu, quonet_core::IFAC_MAX_FRAME_SIZE - 16) << "no frame the mask cannot cover";
  // All entries carry a code by now, yet the bad size is still refused, so the configuration is
  // checked even when no entry needs a code from it.
  config.ifac_size = 0;
  EXPECT_FALSE(apply_ifac_to_entries(config, entries));
}

// The transport is built from the clock and the random source, so both must be declared above it.
struct SetupTransport {
  quonet_core::ManualClock clock{1'000};
  quonet_core::SeededRandom random{3};
  quonet_core::transport::Transport transport{
      {}, clock,
      quonet_core::transport::new_embedded_storage(quonet_core::transport::StorageCaps::compact_caps()),
      quonet_core::generate_identity(random)};

  // Runs the setup step, which must succeed, and returns what the transport now holds for that id,
  // or nullptr if no such interface was registered. The record belongs to the transport.
  const quonet_core::transport::InterfaceRecord* setup(const InterfaceConfig& config, quonet_core::InterfaceId id = 3) {
    EXPECT_TRUE(log_interface_setup(transport, id, config));
    return transport.find_interface(id);
  }
};

// Keeps the texts in the order they were written, so a test can compare the whole log and catch
// extra lines as well as missing ones.
std::vector<std::string> messages(const RecordCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.entries()) out.push_back(r.message);
  return out;
}

// Values are brought into range instead of being refused. A bitrate of 10,000,000,000 does not fit
// 32 bits and becomes 4294967295. The cap loses its fraction and is then held between 1 and 100:
// 0.5 gives 1, 250 gives 100 and 37.9 gives 37.
TEST(InterfaceSetup, AnnounceCapBitrateAndRates) {
  struct CapCase {
    float cap;
    std::uint32_t percent;
  };
  for (const CapCase& c : {CapCase{0.5f, 1}, CapCase{250.0f, 100}, CapCase{37.9f, 37}}) {
    RecordCapture log;
    SetupTransport t;
    InterfaceConfig config = iface("UDPInterface");
    config.bitrate = 10'000'000'000ULL;
    config.announce_cap = c.cap;
    const auto* record = t.setup(config);
    ASSERT_TRUE(record && record->announce_queue);
    EXPECT_EQ(record->announce_queue->bitrate, 4294967295u);
    EXPECT_EQ(record->announce_queue->cap_percent, c.percent) << c.cap;
    auto m = messages(log);
    // The two lines are looked up one by one, which leaves room for other setup lines in the same
    // log.
    EXPECT_NE(std::find(m.begin(), m.end(), "Interface 3 configured bitrate: 4294967295 bps"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), fmt::format("Interface 3 announce cap: {}%", c.percent)), m.end());
  }
  {
    RecordCapture log;
    SetupTransport t;
    InterfaceConfig config = iface("AutoInterface");
    // Without a bitrate there is nothing to take a percentage of, so no queue is made and the log
    // says why.
    config.announce_cap = 10;
    const auto* record = t.setup(config);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->announce_queue);
    EXPECT_EQ(messages(log), std::vector<std::string>{
                                 "Interface 3 announce_cap ignored: the key needs a configured bitrate to take a share of"});
  }
  {
    SetupTransport t;
    InterfaceConfig config = iface("AutoInterface");
    config.announce_rate_target = 60;
    const auto* record = t.setup(config);
    ASSERT_TRUE(record && record->announce_rate);
    // A target switches the policy on, and the keys left out beside it become 0.
    EXPECT_EQ(*record->announce_rate, (quonet_core::transport::AnnounceRatePolicy{60, 0, 0}));
    config.announce_rate_target.reset();
    config.announce_rate_grace = 4;
    record = t.setup(config, 4);
    // Without a target the keys left out stay empty instead of becoming 0, and the grace of 4 is
    // stored alone. Interface 4 is new, so nothing from the policy of interface 3 can show
    // through.
    EXPECT_EQ(*record->announce_rate, (quonet_core::transport::AnnounceRatePolicy{std::nullopt, std::nullopt, 4}));
  }
}

// Mode text is trimmed and read without regard to case. Full is stored as 1 but not logged, and an
// unknown mode is logged and stored as none. When ingress_control is unset the type decides: off
// for UDPInterface, BackboneClientInterface and I2PInterface here, and not off for the others.
TEST(InterfaceSetup, ModeKindIngressEgress) {
  struct Case {
    std::string type;
    std::optional<std::string> mode;
    std::optional<bool> ingress;
    std::optional<bool> egress;
    std::optional<std::uint8_t> stored_mode;
    std::uint8_t kind;
    bool ingress_off;
    // The complete log of one setup, in order: mode, then ingress, then egress. Ingress control
    // left on writes no line.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"AutoInterface", "roaming", std::nullopt, std::nullopt, 4, 9, false, {"Interface 3 mode: Roaming"}},
      {"AutoInterface", " FULL ", std::nullopt, std::nullopt, 1, 9, false, {}},
      {"KISSInterface", "bogus", std::nullopt, std::nullopt, std::nullopt, 5, false,
       {"Interface 3: unknown mode 'bogus', using Full"}},
      {"UDPInterface", std::nullopt, std::nullopt, true, std::nullopt, 1, true,
       {"Interface 3 ingress control: off", "Interface 3 egress control: on"}},
      {"UDPInterface", std::nullopt, true, std::nullopt, std::nullopt, 1, false, {}},
      {"BackboneClientInterface", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 11, true,
       {"Interface 3 ingress control: off"}},
      {"PipeInterface", "gateway", false, std::nullopt, 6, 7, true,
       {"Interface 3 mode: Gateway", "Interface 3 ingress control: off"}},
      {"VNodeMultiInterface", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4, false, {}},
      {"LocalClientInterface", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6, false, {}},
      {"BLEInterface", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, false, {}},
      {"I2PInterface", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, true,
       {"Interface 3 ingress control: off"}},
  };
  for (const Case& c : cases) {
    RecordCapture log;
    SetupTransport t;
    InterfaceConfig config = iface(c.type);
    config.mode = c.mode;
    config.ingress_control = c.ingress;
    config.egress_control = c.egress;
    const auto* record = t.setup(config);
    ASSERT_TRUE(record) << c.type;
    EXPECT_EQ(record->mode, c.stored_mode) << c.type;
    EXPECT_EQ(record->kind, c.kind) << c.type;
    // Only a stored false counts as off; an empty ingress_control compares unequal to it and so
    // counts as not off.
    EXPECT_EQ(record->ingress_control == std::optional<bool>(false), c.ingress_off) << c.type;
    // Unset and false are treated alike, so the record may hold either when egress control was not
    // asked for.
    EXPECT_EQ(record->egress_control.value_or(false), c.egress.value_or(false)) << c.type;
    EXPECT_EQ(messages(log), c.lines) << c.type;
  }
}

// For a TCPServerInterface the setup step succeeds but registers nothing, and even the unknown
// mode goes unreported. The second half shows that a passphrase alone is enough for an access
// code, and that the log names its size and not the secret.
TEST(InterfaceSetup, TcpServerGetsNothingAndIfacIsLogged) {
  RecordCapture log;
  SetupTransport t;
  InterfaceConfig server = iface("TCPServerInterface");
  server.bitrate = 1000;
  server.networkname = "mesh";
  server.mode = "bogus";
  EXPECT_EQ(t.setup(server), nullptr);
  EXPECT_TRUE(log.entries().empty());

  InterfaceConfig kiss = iface("KISSInterface");
  kiss.passphrase = "hunter2";
  const auto* record = t.setup(kiss, 5);
  ASSERT_TRUE(record && record->ifac);
  EXPECT_EQ(record->ifac->size, 8u);
  EXPECT_EQ(messages(log), std::vector<std::string>{"IFAC enabled on interface 5 (size=8)"});

  kiss.ifac_size = 200;
  // Called directly because setup expects success, while a size of 200 is above the limit of 64.
  EXPECT_FALSE(log_interface_setup(t.transport, 6, kiss));
}

// The hash is SHA-256 over "tcp_client_" and the id in decimal. Python computes it independently,
// and the largest 64-bit id would expose a signed or shortened conversion.
TEST(InterfaceSetup, TcpClientHashAgreesWithHashlib) {
  SetupTransport t;
  for (quonet_core::InterfaceId id : {0ULL, 7ULL, 18446744073709551615ULL}) {
    const auto* record = t.setup(iface("TCPClientInterface"), id);
    ASSERT_TRUE(record && record->hash);
    auto python = quonet_std_test::run_python_code(
        "import hashlib,sys; print(hashlib.sha256(('tcp_client_%d' % int(sys.stdin.read())).encode()).hexdigest())",
        std::to_string(id));
    ASSERT_EQ(python.status, 0) << python.err;
    // Python's print ends its output with a newline, so one is added to the hex text before
    // comparing.
    EXPECT_EQ(quonet_core::to_hex(*record->hash) + "\n", python.out) << id;
  }
  EXPECT_FALSE(t.setup(iface("UDPInterface"), 9)->hash);
}

}  // namespace
