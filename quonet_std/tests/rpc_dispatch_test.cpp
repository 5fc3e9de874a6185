// The RPC request vocabulary, the table rows, the interface statistics reply
// and the dispatcher over a node core built in the test.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/dispatch.h"
#include "quonet_std/rpc/interface_stats_reply.h"
#include "quonet_std/rpc/requests.h"
#include "quonet_std/rpc/table_rows.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::rpc;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_core::InterfaceId;
namespace qt = quonet_core::transport;
using K = RpcRequestKind;
using quonet_std::InterfaceStatsTable;
using quonet_std::lock_or_recover;

// These shorthands keep the expected tables readable. i and f stay separate because the parser and
// the replies tell an integer from a float: an "until" of i(5) is not taken, while f(5.5) is.
RpcValue s(std::string_view text) { return make_string_value(text); }
RpcValue b(const Bytes& bytes) { return make_bytes_value(bytes); }
RpcValue i(std::int64_t v) { return RpcValue::i64(v); }
RpcValue f(double v) { return RpcValue::f64(v); }
RpcValue none() { return RpcValue::none(); }

// Takes the entries by value so that the values can be moved into the dictionary. Keys become
// string values, and a key given twice keeps its last value because of insert_or_assign.
RpcValue dict_of(std::vector<std::pair<std::string, RpcValue>> entries) {
  RpcDictItems d;
  for (auto& [k, v] : entries) d.insert_or_assign(s(k), std::move(v));
  return RpcValue::dict(std::move(d));
}

// Repeats one byte over the whole hash, so filled(9) in core state matches b(hash_bytes(9)) in a
// reply.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// The default length of 16 equals that of a Hash16. Tests pass another n where the length itself
// matters, as with the 20-byte hashes in the decoding test.
Bytes hash_bytes(std::uint8_t v, std::size_t n = 16) { return Bytes(n, v); }

// The expiry of 900'000 lies well past the fixture clock's start of 100'000, so a path made here
// is not stale when a test looks it up. A next_hop of nullopt means the destination is reached
// directly.
qt::PathEntry test_path(InterfaceId interface, std::uint8_t hops, std::optional<Hash16> next_hop) {
  qt::PathEntry entry;
  entry.expires = 900'000;
  entry.interface = interface;
  entry.hops = hops;
  entry.next_hop = next_hop;
  return entry;
}

// Builds a row by hand, without a core behind it. hash is the fill byte of the row's hash, while
// via is a complete hash or nullopt; expires and timestamp are milliseconds that path_table_row
// turns into seconds.
qt::PathRow path_row(std::uint8_t hash, std::uint64_t expires, InterfaceId interface, std::uint64_t timestamp,
                     std::uint64_t emitted, std::uint8_t hops, std::optional<Hash16> via) {
  qt::PathRow row;
  row.hash = filled(hash);
  row.expires = expires;
  row.interface = interface;
  row.timestamp = timestamp;
  row.announce_emitted = emitted;
  row.hops = hops;
  row.via = via;
  return row;
}

// ---- request decoding ----

TEST(RpcRequests, EveryRequestDecodesFromItsDictionary) {
  // Twenty bytes rather than sixteen, to show that decoding hands the hash on at full length.
  // Cutting it to sixteen is left to the code that answers the request.
  const Bytes h = hash_bytes(0xab, 20);
  struct Case {
    RpcValue dict;
    K kind;
  };
  const std::vector<Case> cases = {
      {dict_of({{"get", s("interface_stats")}}), K::GetInterfaceStats},
      {dict_of({{"get", s("link_count")}}), K::GetLinkCount},
      {dict_of({{"get", s("link_table")}}), K::GetLinkTable},
      {dict_of({{"get", s("path_table")}}), K::GetPathTable},
      {dict_of({{"get", s("transport_tables")}}), K::GetTransportTables},
      {dict_of({{"get", s("identities")}}), K::GetIdentityTable},
      {dict_of({{"get", s("discovered_interfaces")}}), K::GetDiscoveredInterfaces},
      {dict_of({{"get", s("rate_table")}}), K::GetRateTable},
      {dict_of({{"get", s("next_hop")}, {"destination_hash", b(h)}}), K::GetNextHop},
      {dict_of({{"get", s("next_hop_if_name")}, {"destination_hash", b(h)}}), K::GetNextHopIfName},
      {dict_of({{"get", s("first_hop_timeout")}, {"destination_hash", b(h)}}), K::GetFirstHopTimeout},
      {dict_of({{"get", s("packet_rssi")}, {"packet_hash", b(h)}}), K::GetPacketRssi},
      {dict_of({{"get", s("packet_snr")}, {"packet_hash", b(h)}}), K::GetPacketSnr},
      {dict_of({{"get", s("packet_q")}, {"packet_hash", b(h)}}), K::GetPacketQ},
      {dict_of({{"get", s("lowest_interface_bitrate")}}), K::GetLowestInterfaceBitrate},
      {dict_of({{"get", s("medium_path_timeout")}}), K::GetMediumPathTimeout},
      {dict_of({{"get", s("active_link_count")}}), K::GetActiveLinkCount},
      {dict_of({{"get", s("blackholed_identities")}}), K::GetBlackholedIdentities},
      {dict_of({{"get", s("is_blackholed")}, {"identity_hash", b(h)}}), K::IsBlackholed},
      {dict_of({{"drop", s("path")}, {"destination_hash", b(h)}}), K::DropPath},
      {dict_of({{"drop", s("all_via")}, {"destination_hash", b(h)}}), K::DropAllVia},
      {dict_of({{"drop", s("announce_queues")}}), K::DropAnnounceQueues},
      {dict_of({{"blackhole_identity", b(h)}}), K::BlackholeIdentity},
      {dict_of({{"unblackhole_identity", b(h)}}), K::UnblackholeIdentity},
      {dict_of({{"destination_data", s("used")}, {"destination_hash", b(h)}}), K::DestinationDataUsed},
      {dict_of({{"destination_data", s("retain")}, {"destination_hash", b(h)}}), K::DestinationDataRetain},
      {dict_of({{"destination_data", s("unretain")}, {"destination_hash", b(h)}}), K::DestinationDataUnretain},
      {dict_of({{"identity_data", s("retain")}, {"identity_hash", b(h)}}), K::IdentityDataRetain},
      {dict_of({{"identity_data", s("unretain")}, {"identity_hash", b(h)}}), K::IdentityDataUnretain},
  };
  // Ties the table to the vocabulary: a new request kind without a row here changes the count and
  // stops the test.
  ASSERT_EQ(cases.size(), RPC_REQUEST_KIND_COUNT);
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.dict));
    // The request goes through the reply encoder to get its bytes, and the parser has to find out
    // by itself which of the two encodings it was given, returning it beside the request.
    for (RpcEncoding encoding : {RpcEncoding::Pickle, RpcEncoding::Msgpack}) {
      auto parsed = parse_rpc_request(encode_rpc_reply(c.dict, encoding).value());
      // This has to be an ASSERT, since the lines below dereference the result.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(parsed->first.kind, c.kind);
      EXPECT_EQ(parsed->second, encoding);
      // In this table a second key is the hash, so a dictionary with two entries carries one. The
      // two blackhole requests have a single key whose value is the hash itself. For {"get":
      // "link_count"} the size is 1 and the hash must stay empty.
      const bool has_hash =
          c.dict.get_dict()->size() > 1 || c.kind == K::BlackholeIdentity || c.kind == K::UnblackholeIdentity;
      EXPECT_EQ(parsed->first.hash, has_hash ? h : Bytes{});
    }
  }
}

TEST(RpcRequests, OptionalFieldsTakeOnlyTheirVariant) {
  // max_hops is signed and -1 survives decoding as it is. It is the path table reply that gives it
  // a meaning, namely no rows.
  auto hops = parse_rpc_request_value(dict_of({{"get", s("path_table")}, {"max_hops", i(-1)}})).value();
  EXPECT_EQ(hops.max_hops, -1);
  // A float is not rounded to an integer. The field counts as absent and the request still parses,
  // so 1.5 gives the unlimited table instead of an error.
  EXPECT_EQ(parse_rpc_request_value(dict_of({{"get", s("path_table")}, {"max_hops", f(1.5)}}))->max_hops, std::nullopt);

  auto black = parse_rpc_request_value(
                   dict_of({{"blackhole_identity", b(hash_bytes(1))}, {"until", f(5.5)}, {"reason", s("spam")}}))
                   .value();
  EXPECT_EQ(black.until, 5.5);
  EXPECT_EQ(black.reason, "spam");
  // The reverse of the case above: an integer for "until" and bytes for "reason" are both dropped
  // without failing the request, so this blackhole would have neither an end nor a reason.
  auto loose = parse_rpc_request_value(
                   dict_of({{"blackhole_identity", b(hash_bytes(1))}, {"until", i(5)}, {"reason", b(Bytes{1})}}))
                   .value();
  EXPECT_EQ(loose.until, std::nullopt);
  EXPECT_EQ(loose.reason, std::nullopt);

  // A key of the wrong variant counts as absent, so the next key is used.
  auto fallthrough = parse_rpc_request_value(dict_of({{"get", i(5)}, {"drop", s("announce_queues")}})).value();
  EXPECT_EQ(fallthrough.kind, K::DropAnnounceQueues);

  // "tunnels" comes twice on purpose. The parsed list drops the repeat and keeps the order of
  // first appearance, so four names give three tables.
  RpcItems names = {s("tunnels"), s("path_table"), s("tunnels"), s("local_links")};
  auto tables =
      parse_rpc_request_value(dict_of({{"get", s("transport_tables")}, {"rows", RpcValue::list(names)}})).value();
  EXPECT_EQ(tables.rows, (std::vector{TransportTable::Tunnels, TransportTable::PathTable, TransportTable::LocalLinks}));
  // A string where the list belongs counts as no selection. A list with a wrong element is
  // different: the next test shows that it is refused.
  EXPECT_TRUE(
      parse_rpc_request_value(dict_of({{"get", s("transport_tables")}, {"rows", s("path_table")}}))->rows.empty());

  // The text names just the fields that are set, and a request without fields prints as the bare
  // kind. The dispatcher's log line uses the same form, so a change here changes the log too.
  EXPECT_EQ(debug_text(hops), "GetPathTable { max_hops: Some(-1) }");
  EXPECT_EQ(debug_text(RpcRequest{.kind = K::GetLinkCount}), "GetLinkCount");
}

// Pins the exact wording as well as the refusal, because the whole error value is compared.
TEST(RpcRequests, MalformedRequestsAreRefusedWithTheirText) {
  const Bytes h = hash_bytes(1);
  struct Case {
    RpcValue value;
    std::string text;
  };
  // The rows also fix which check comes first. A "destination_data" request with a bad operation
  // and no hash reports the missing hash, so the hash is read before the operation. A hash of the
  // wrong variant, as the string "x" for "identity_hash", is reported as missing.
  const std::vector<Case> cases = {
      {RpcValue::list({s("get")}), "expected dict"},
      {dict_of({{"get", i(5)}}), "unrecognized request"},
      {dict_of({{"other", s("x")}}), "unrecognized request"},
      {dict_of({{"get", s("nope")}}), "unknown get command: nope"},
      {dict_of({{"drop", s("nope")}, {"destination_hash", b(h)}}), "unknown drop command: nope"},
      {dict_of({{"drop", s("path")}}), "missing destination_hash"},
      {dict_of({{"get", s("packet_q")}}), "missing packet_hash"},
      {dict_of({{"get", s("is_blackholed")}, {"identity_hash", s("x")}}), "missing identity_hash"},
      {dict_of({{"destination_data", s("nope")}, {"destination_hash", b(h)}}),
       "unknown destination_data operation: nope"},
      {dict_of({{"destination_data", s("nope")}}), "missing destination_hash"},
      {dict_of({{"identity_data", s("used")}, {"identity_hash", b(h)}}), "unknown identity_data operation: used"},
      {dict_of({{"identity_data", s("retain")}}), "missing identity_hash"},
      {dict_of({{"get", s("transport_tables")}, {"rows", RpcValue::list({i(1)})}}),
       "transport_tables rows must be strings"},
      {dict_of({{"get", s("transport_tables")}, {"rows", RpcValue::list({s("nope")})}}),
       "unknown transport table: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.value));
    auto parsed = parse_rpc_request_value(c.value);
    // Asserted before error() is read, which is valid only on a failed result.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), RpcError::invalid_message_format(c.text));
  }
  // Empty input gives an error rather than a default request.
  EXPECT_FALSE(parse_rpc_request(Bytes{}).has_value());
}

// ---- a node with entries of every kind ----

struct RpcNodeFixture : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so the clock and the seeded random source start
  // from the same values each time. The clock moves only when a test moves it, which keeps
  // differences such as now minus 1500 exact.
  quonet_core::ManualClock clock{100'000, 1'800'000'000};
  quonet_core::SeededRandom random{7};
  std::unique_ptr<quonet_core::node::NodeCore> node;
  // A real steady time point, unrelated to the manual clock. The handlers turn it into the wall
  // clock base that is added to the core's millisecond times.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void SetUp() override { build(true); }

  // Replaces the whole core. Interfaces, paths and policies set before are gone, and a reference
  // into the old core dangles, so a test must register its state again after calling this.
  void build(bool transport_enabled) {
    qt::TransportConfig config;
    config.enable_transport = transport_enabled;
    node = std::make_unique<quonet_core::node::NodeCore>(
        qt::Transport(config, clock, qt::new_embedded_storage(qt::StorageCaps::compact_caps()),
                      quonet_core::generate_identity(random)),
        quonet_core::node::NodeSettings{}, random);
  }
  // Goes through node on each call, so it follows a rebuild. Do not keep the returned reference
  // across build().
  qt::Transport& t() { return node->transport; }
};

TEST_F(RpcNodeFixture, TableRowsMatchHandBuiltDictionaries) {
  // Registered before the name table is taken, so that id 1 has a name in it. Id 42 below is left
  // out on purpose.
  t().register_interface(1, "if1");
  const InterfaceNames names = interface_name_table(t());
  // Row times are this base in seconds plus the core's milliseconds divided by 1000: an expiry of
  // 1500 becomes 1001.5 and a timestamp of 500 becomes 1000.5.
  const double base = 1000.0;

  std::vector<qt::PathRow> paths = {path_row(1, 1500, 1, 0, 77, 2, filled(9)),
                                    path_row(2, 2000, 42, 500, 0, 1, std::nullopt)};
  RpcItems rows;
  path_table_row(paths, base, names, rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], dict_of({{"announce_emitted", i(77)},
                              {"expires", f(1001.5)},
                              {"hash", b(hash_bytes(1))},
                              {"hops", i(2)},
                              {"interface", s("if1")},
                              {"timestamp", f(1000.0)},
                              {"via", b(hash_bytes(9))}}));
  // This row shows both fallbacks. Interface 42 has no name and reads "unknown", and a path
  // without a next hop gives its own hash as "via".
  EXPECT_EQ(rows[1], dict_of({{"announce_emitted", i(0)},
                              {"expires", f(1002.0)},
                              {"hash", b(hash_bytes(2))},
                              {"hops", i(1)},
                              {"interface", s("unknown")},
                              {"timestamp", f(1000.5)},
                              {"via", b(hash_bytes(2))}}));

  rows.clear();
  // A default row has no interface, which is written as none, unlike the "unknown" of an id that
  // has no name. Its expiry of 0 becomes the base itself.
  tunnel_row(std::vector<qt::TunnelRow>(1), base, names, rows);
  EXPECT_EQ(rows.at(0), dict_of({{"expires", f(1000.0)},
                                 {"interface", none()},
                                 {"paths", RpcValue::list({})},
                                 {"tunnel_id", b(Bytes(32, 0))}}));

  rows.clear();
  // The packet's bytes do not reach the row, just their number, 40. The timestamp of 3000 becomes
  // 1003.0, and the retransmit timeout and attached interface, left unset, keep their keys with
  // the value none.
  qt::AnnounceEntry entry;
  entry.packet = Bytes(40, 1);
  entry.timestamp = 3000;
  entry.receiving_interface = 1;
  entry.hops = 3;
  entry.retries = 1;
  announce_table_row(std::vector<AnnounceTableRecord>{{filled(5), entry}}, base, names, rows);
  EXPECT_EQ(rows.at(0), dict_of({{"attached_interface", none()},
                                 {"block_rebroadcasts", RpcValue::boolean(false)},
                                 {"hash", b(hash_bytes(5))},
                                 {"hops", i(3)},
                                 {"local_rebroadcasts", i(0)},
                                 {"packet_length", i(40)},
                                 {"receiving_interface", s("if1")},
                                 {"retransmit_timeout", none()},
                                 {"retries", i(1)},
                                 {"timestamp", f(1003.0)}}));

  rows.clear();
  // With just the two hashes set, the remaining five keys are still written, each as none, so a
  // reader can rely on the keys being there.
  std::vector<quonet_core::node::KnownIdentityRow> identities(1);
  identities[0].destination_hash = filled(6);
  identities[0].identity_hash = filled(7);
  identity_row(identities, base, names, rows);
  EXPECT_EQ(rows.at(0), dict_of({{"destination_hash", b(hash_bytes(6))},
                                 {"hops", none()},
                                 {"identity", b(hash_bytes(7))},
                                 {"interface", none()},
                                 {"last_seen", none()},
                                 {"name", none()},
                                 {"via", none()}}));

  // Blackholes form a dictionary keyed by the identity's hash bytes, not a list of rows. The
  // function gets no base: "until" is a time in its own right and 1234.5 passes through unchanged.
  RpcDictItems holes;
  qt::BlackholeEntry hole;
  hole.until = 1234.5;
  hole.source = filled(3);
  blackhole_row({{filled(8), hole}}, holes);
  EXPECT_EQ(RpcValue::dict(holes),
            RpcValue::dict({{b(hash_bytes(8)),
                             dict_of({{"reason", none()}, {"source", b(hash_bytes(3))}, {"until", f(1234.5)}})}}));

  rows.clear();
  // The census keeps the order asked for. path_table takes its 4 from the sizes, reverse_table is
  // not among them and reads none, and tunnels and local_links come from the two counts 3 and 0. A
  // count of zero is thus distinct from an unknown one.
  std::vector<qt::StorageTableSize> sizes = {{"path_table", 4, 100}};
  collections_census(std::vector{TransportTable::PathTable, TransportTable::ReverseTable, TransportTable::Tunnels,
                                 TransportTable::LocalLinks},
                     3, 0, sizes, rows);
  EXPECT_EQ(RpcValue::list(rows), RpcValue::list({dict_of({{"entries", i(4)}, {"name", s("path_table")}}),
                                                  dict_of({{"entries", none()}, {"name", s("reverse_table")}}),
                                                  dict_of({{"entries", i(3)}, {"name", s("tunnels")}}),
                                                  dict_of({{"entries", i(0)}, {"name", s("local_links")}})}));
}

TEST(RpcInterfaceStats, NamesAndTypes) {
  struct TypeCase {
    std::uint8_t kind;
    std::string name;
    std::string type;
  };
  // Kinds 6, 9 and 10 fix the type whatever the name. For 0, 11 and 200 the name decides: under
  // kind 0 "peer" falls back to a TCP client, while under 11 "serial" falls back to the plain
  // "Interface".
  for (const TypeCase& c : std::vector<TypeCase>{{0, "tcp_server[x]", "TCPServerInterface"},
                                                 {0, "TCPServer/1", "TCPServerInterface"},
                                                 {0, "peer", "TCPClientInterface"},
                                                 {6, "x", "LocalClientInterface"},
                                                 {9, "x", "AutoInterface"},
                                                 {10, "x", "BLEInterface"},
                                                 {11, "auto/eth0", "AutoInterface"},
                                                 {11, "udp1", "UDPInterface"},
                                                 {11, "TCPClient x", "TCPClientInterface"},
                                                 {11, "Local", "LocalClientInterface"},
                                                 {11, "serial", "Interface"},
                                                 {200, "tcp_server", "TCPServerInterface"}}) {
    // The cast makes the kind print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(interface_type_name(c.kind, c.name), c.type) << int(c.kind) << " " << c.name;
  }
  // The short name is the text between the brackets, and may be empty as for "name[]". Without a
  // closing bracket after the opening one, as in "a]b[c" or "x[open", the name stays whole.
  for (const auto& [name, short_name] :
       std::vector<std::pair<std::string, std::string>>{{"TCP[10.0.0.1:4242]", "10.0.0.1:4242"},
                                                        {"a]b[c", "a]b[c"},
                                                        {"name[]", ""},
                                                        {"plain", "plain"},
                                                        {"x[open", "x[open"}}) {
    EXPECT_EQ(interface_short_name(name), short_name);
  }
}

// The frequency is the number of stamps divided by the seconds from the oldest to now: three
// stamps over 1500 ms give 3 / 1.5 = 2.0. Fewer stamps than the minimum give zero.
TEST(RpcInterfaceStats, FrequencyRule) {
  struct Case {
    std::deque<std::uint64_t> ring;
    std::size_t minimum;
    double frequency;
    std::size_t left;
  };
  const std::uint64_t now = 100'000;
  // Each case is copied, since ring_frequency shortens the ring it is given. Stamps later than now
  // leave no positive span, so the last row expects zero and an untouched ring.
  for (Case c : std::vector<Case>{{{now - 500, now}, 3, 0.0, 2},
                                  {{now - 1500, now - 100, now}, 3, 2.0, 3},
                                  {{now - 20000, now - 300, now - 200, now}, 3, 0.2, 3},
                                  {{now - 20000, now - 15000}, 2, 0.1, 1},
                                  {{now + 5, now + 6, now + 7}, 3, 0.0, 3}}) {
    // The rate is worked out before the old stamp is removed. Four stamps over 20 seconds give 4 /
    // 20 = 0.2, and three remain afterwards; dropping first would give a much higher rate.
    EXPECT_DOUBLE_EQ(ring_frequency(&c.ring, c.minimum, now), c.frequency);
    EXPECT_EQ(c.ring.size(), c.left);
  }
  // A missing ring is allowed and counts as no traffic.
  EXPECT_EQ(ring_frequency(nullptr, 2, now), 0.0);
}

TEST_F(RpcNodeFixture, MinimumBitrateSkipsOfflineInterfacesAndCountsServers) {
  t().register_interface(1, "fast");
  t().register_interface(2, "offline");
  t().register_interface(3, "slow");
  // Interface 2 gets the lowest bitrate, 1, so the result would be 1 if offline interfaces were
  // counted. The online ones must give 3 instead.
  t().configure_announce_queue(1, 9600);
  t().configure_announce_queue(2, 1);
  t().configure_announce_queue(3, 3);
  InterfaceStatsTable stats;
  InterfaceRegistryTable registry;
  {
    // The guard lives only in this block, so the table is unlocked again before its address goes
    // to the function under test.
    auto map = lock_or_recover(stats);
    map.get()[2] = std::make_shared<quonet_std::InterfaceStats>();  // online flag 0
    map.get()[3] = std::make_shared<quonet_std::InterfaceStats>();
    map.get()[3]->online.store(1);
  }
  EXPECT_EQ(min_interface_bitrate(*node, &stats, &registry), 3u);
  const RpcHandlerContext context{start, &stats, &registry, 0, std::nullopt};
  // The two replies differ in type: the timeout is a float in seconds, the bitrate an integer.
  EXPECT_EQ(rpc_reply_value(*node, {.kind = K::GetMediumPathTimeout}, context), f(1606.0));
  EXPECT_EQ(rpc_reply_value(*node, {.kind = K::GetLowestInterfaceBitrate}, context), i(3));

  // Server 50 exists only in the registry, with no interface in the core, and still lowers the
  // minimum from 3 to 2. The lock is a temporary and is released at the end of the statement.
  lock_or_recover(registry).get().servers[50] = RegistryServerRecord{.name = "srv", .bitrate = 2};
  EXPECT_EQ(min_interface_bitrate(*node, &stats, &registry), 2u);

  // A new core without interfaces, with null tables, has no minimum at all. The timeout reply then
  // becomes 0.0, whereas the bitrate reply becomes none.
  build(true);
  EXPECT_EQ(min_interface_bitrate(*node, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(rpc_reply_value(*node, {.kind = K::GetMediumPathTimeout}, {start}), f(0.0));
  EXPECT_EQ(rpc_reply_value(*node, {.kind = K::GetLowestInterfaceBitrate}, {start}), none());
}

std::size_t dict_size(const RpcValue& v) { return v.get_dict()->size(); }
// The key must be present, because the result of find is dereferenced unchecked; test for absence
// with has(). The reference points into v, so v must outlive it, which rules out passing a
// temporary and keeping the result.
const RpcValue& at(const RpcValue& v, std::string_view key) { return v.get_dict()->find(key)->second; }
bool has(const RpcValue& v, std::string_view key) { return v.get_dict()->contains(key); }
// Lets one comparison cover both reply shapes: the path table is a list, the other prepared
// replies are dictionaries.
std::size_t dict_size_or_items(const RpcValue& v) {
  return v.get_dict() ? v.get_dict()->size() : v.get_items()->size();
}

TEST_F(RpcNodeFixture, StatisticsReplyOrdersRecordsAndSumsConnections) {
  // 1: a local client connection, 2 and 3: connections of the TCP server 100,
  // 4: an auto interface, 5: a plain interface without a statistics block.
  for (InterfaceId id : {1, 2, 3, 4, 5}) t().register_interface(id, "if" + std::to_string(id));
  // Registering an id again renames it, here from "if4". The name matters because kind 11 takes
  // the type from it, while kind 7 below gives "PipeInterface" by itself.
  t().register_interface(4, "auto/eth0");
  t().set_interface_kind(4, 11);
  t().register_interface(5, "Pipe[cat]");
  t().set_interface_kind(5, 7);
  t().set_local_client(1, true);
  // Milliseconds of the core clock: the reply must show 120.5 seconds after the wall clock base.
  t().interface_record(2).ingress = qt::IngressState{.burst_activated = 120'500, .burst_active = true};
  // Three arrivals over 1500 ms make 2.0 per second, which must turn up again in the row of the
  // server that owns this connection.
  t().interface_record(2).announce_arrivals = {clock.now_ms() - 1500, clock.now_ms() - 100, clock.now_ms()};
  qt::AnnounceRatePolicy policy3;
  // Only the target is set; the row must take the penalty and the grace from the policy's
  // defaults.
  policy3.target_secs = 60;
  t().set_announce_rate_policy(3, policy3);

  InterfaceStatsTable stats;
  InterfaceRegistryTable registry;
  {
    auto map = lock_or_recover(stats);
    for (InterfaceId id : {1, 2, 3, 4}) {
      auto block = std::make_shared<quonet_std::InterfaceStats>();
      // Counters that depend on the id make each sum reveal which interfaces went into it: 200 +
      // 300 can come only from 2 and 3.
      block->rx_bytes = 100 * id;
      block->tx_bytes = 10 * id;
      block->online = 1;
      map.get()[id] = block;
    }
    quonet_std::RadioState radio;
    radio.battery_state = 2;
    radio.battery_percent = 80;
    radio.rssi_dbm = -90.4;
    map.get()[4]->sample.lock()->radio = radio;
  }
  {
    auto reg = lock_or_recover(registry);
    // Marks server 200 as the shared instance that local clients attach to. Servers live in the
    // registry alone and have no interface in the core, so their rows are built from these records
    // and their connections.
    reg->local_server = 200;
    reg->servers[100] = RegistryServerRecord{.name = "tcp_server[0.0.0.0:4242]",
                                             .short_name = "0.0.0.0:4242",
                                             .type_name = "TCPServerInterface",
                                             .bitrate = 10'000'000,
                                             .mtu = 1064,
                                             .closed_rx_bytes = 7,
                                             .closed_tx_bytes = 8};
    reg->servers[200] = RegistryServerRecord{.name = "Shared Instance[vns/A]",
                                             .short_name = "vns/A",
                                             .type_name = "LocalServerInterface",
                                             .bitrate = 1'000'000'000,
                                             .mtu = 1064};
    // The last field is the id of the owning server. It links connection 1 to the shared instance
    // and 2 and 3 to the TCP server, for the client counts, the byte sums and the parent keys.
    reg->connections[1] = {"Local client", "lc", "LocalClientInterface", 200};
    reg->connections[2] = {"Client on tcp_server[0.0.0.0:4242]", "c2", "TCPClientInterface", 100};
    reg->connections[3] = {"Client on tcp_server[0.0.0.0:4242]", "c3", "TCPClientInterface", 100};
  }

  // The last context value, 4, is the peer count that the auto interface's row must report.
  const RpcValue reply = build_interface_stats(*node, {start, &stats, &registry, 4});
  EXPECT_EQ(dict_size(reply), 40u);
  const RpcItems& rows = *at(reply, "interfaces").get_items();
  std::vector<std::string> order;
  for (const RpcValue& row : rows) order.push_back(*at(row, "name").get_string());
  // The shared instance comes first and its client next, then interfaces 2 to 5 by id, and the TCP
  // server last. The checks below pick rows by index, so they depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"Shared Instance[vns/A]", "Local client",
                                             "Client on tcp_server[0.0.0.0:4242]", "Client on tcp_server[0.0.0.0:4242]",
                                             "auto/eth0", "Pipe[cat]", "tcp_server[0.0.0.0:4242]"}));
  // The local client's bytes stay out of the totals.
  EXPECT_EQ(at(reply, "rxb"), i(200 + 300 + 400));
  // The server rows add nothing here: they sum the same connections, which would then count twice,
  // and the bytes of closed connections are left out as well. So txb is 90 and not 98.
  EXPECT_EQ(at(reply, "txb"), i(20 + 30 + 40));

  const RpcValue& server = rows[6];
  EXPECT_EQ(dict_size(server), 58u);
  EXPECT_EQ(at(server, "clients"), i(2));
  // A server's own row does include the 7 bytes kept from closed connections, giving 507.
  EXPECT_EQ(at(server, "rxb"), i(7 + 200 + 300));
  EXPECT_EQ(at(server, "incoming_announce_frequency"), f(2.0));
  EXPECT_EQ(at(rows[0], "clients"), i(1));

  const RpcValue& conn = rows[2];
  // Two keys more than the 58 of a plain row: the parent's name and hash.
  EXPECT_EQ(dict_size(conn), 60u);
  const std::string parent = "tcp_server[0.0.0.0:4242]";
  EXPECT_EQ(at(conn, "parent_interface_name"), s(parent));
  // The parent hash is the full digest over the bytes of the parent's name, not shortened to
  // sixteen bytes. The cast is needed because the string holds char and the hash takes uint8_t.
  const auto digest = quonet_core::full_hash(
      quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(parent.data()), parent.size()));
  EXPECT_EQ(at(conn, "parent_interface_hash"), b(Bytes(digest.begin(), digest.end())));
  EXPECT_EQ(at(conn, "burst_active"), RpcValue::boolean(true));
  // Subtracting 120 from the base plus 120.5 leaves half a second over. The tolerance of one
  // second covers that and the small drift between two readings of the base.
  const double base = *at(conn, "burst_activated").get_f64() - 120.0;
  EXPECT_NEAR(base, wall_clock_base(start), 1.0);
  // A burst that has not happened is the integer 0, not a float and not the base time.
  EXPECT_EQ(at(conn, "pr_burst_activated"), i(0));
  // Interface 2 has no policy and reports 3600, while interface 3 reports its own 60 with the
  // default penalty of 0 and grace of 5.
  EXPECT_EQ(at(conn, "announce_rate_target"), i(3600));
  EXPECT_EQ(at(rows[3], "announce_rate_target"), i(60));
  EXPECT_EQ(at(rows[3], "announce_rate_penalty"), i(0));
  EXPECT_EQ(at(rows[3], "announce_rate_grace"), i(5));

  const RpcValue& autoif = rows[4];
  EXPECT_EQ(at(autoif, "type"), s("AutoInterface"));
  EXPECT_EQ(at(autoif, "peers"), i(4));
  EXPECT_EQ(at(autoif, "battery_state"), s("charging"));
  // The reading of -90.4 is sent as a whole number. The SNR was not set, and its key is missing
  // rather than none.
  EXPECT_EQ(at(autoif, "last_rssi"), i(-90));
  EXPECT_FALSE(has(autoif, "last_snr"));
  // The 58 common keys, six that come with a radio block, two for the battery and one for the
  // RSSI.
  EXPECT_EQ(dict_size(autoif), 58u + 6 + 2 + 1);

  const RpcValue& plain = rows[5];
  // Interface 5 has no statistics block, yet it keeps the full set of keys: it counts as online,
  // with zero bytes and a bitrate of 10'000'000.
  EXPECT_EQ(dict_size(plain), 58u);
  EXPECT_EQ(at(plain, "short_name"), s("cat"));
  EXPECT_EQ(at(plain, "type"), s("PipeInterface"));
  EXPECT_EQ(at(plain, "status"), RpcValue::boolean(true));
  EXPECT_EQ(at(plain, "rxb"), i(0));
  EXPECT_EQ(at(plain, "peers"), none());
  EXPECT_EQ(at(plain, "bitrate"), i(10'000'000));

  // With transport off, the reply has 36 keys instead of 40, and an interface without a policy
  // reports none as its rate target rather than 3600.
  build(false);
  t().register_interface(1, "x");
  const RpcValue off = build_interface_stats(*node, {start});
  EXPECT_EQ(dict_size(off), 36u);
  EXPECT_EQ(at(at(off, "interfaces").get_items()->at(0), "announce_rate_target"), none());
}

TEST(RpcInterfaceStats, RowConditionalKeys) {
  InterfaceStatsRecord r;
  r.name = "radio";
  // A battery state of 0 writes no battery key, though the radio block still adds its six keys.
  // Among them is the noise floor, present as none when not measured.
  r.radio = RadioBlock{.battery_state = 0};
  r.tx_jitter_max = 250;
  r.tx_acquisition = TransmitAcquisition{.max_ms = 1500};
  const RpcValue row = interface_stats_row(r, 10.0);
  // Milliseconds become seconds: 250 gives 0.25 and 1500 gives 1.5.
  EXPECT_EQ(at(row, "tx_jitter_max"), f(0.25));
  EXPECT_EQ(at(row, "tx_acquisition_max"), f(1.5));
  // Unset parts of a block that is present leave their keys out, so the two transmit values set
  // above add exactly two keys.
  EXPECT_FALSE(has(row, "tx_acquisition_frame_slots"));
  EXPECT_FALSE(has(row, "battery_state"));
  EXPECT_FALSE(has(row, "tx_hold_spread_max"));
  EXPECT_EQ(at(row, "noise_floor"), none());
  EXPECT_EQ(dict_size(row), 58u + 6 + 2);
}

// The large listings are copied under the core lock and made into values
// after it: what the core does in between must not show, nor may the reply
// read freed core state (the sanitizers watch the latter).
TEST_F(RpcNodeFixture, PreparedRepliesShowTheCoreAsItWasWhenLocked) {
  t().register_interface(1, "tcp1");
  const Hash16 near = filled(0x11);
  // The path leads over interface 1, so its row needs the name "tcp1", which the test later
  // removes from the core.
  t().storage.insert_path(near, test_path(1, 1, std::nullopt));
  const RpcHandlerContext context{start};
  const std::vector<RpcRequest> requests = {
      {.kind = K::GetPathTable},
      {.kind = K::GetTransportTables, .rows = {TransportTable::PathTable, TransportTable::LocalLinks}},
      {.kind = K::GetInterfaceStats},
  };
  for (const RpcRequest& request : requests) {
    SCOPED_TRACE(debug_text(request));
    // Taken from the same state just before the prepared reply, as the measure for its size.
    const RpcValue at_once = rpc_reply_value(*node, request, context);
    PreparedRpcReply prepared = prepare_rpc_reply(*node, request, context);
    // Both the path and the interface go between prepare and take. A reply that still looked into
    // the core would lose the row or show another name.
    qt::remove_path_entry(t(), near);
    t().forget_interface(1);
    // take() is called on an rvalue and uses the prepared reply up; do not touch prepared
    // afterwards.
    const RpcValue later = std::move(prepared).take();
    // The path table is the reply itself, the transport tables hold it under a key, and the
    // statistics have none, so rows stays null and selects the other branch.
    const RpcValue* rows = request.kind == K::GetPathTable ? &later : nullptr;
    if (request.kind == K::GetTransportTables) rows = &at(later, "path_table");
    if (rows) {
      ASSERT_EQ(rows->get_items()->size(), 1u);
      EXPECT_EQ(at(rows->get_items()->front(), "interface"), s("tcp1"));
    } else {
      ASSERT_EQ(at(later, "interfaces").get_items()->size(), 1u);
      EXPECT_EQ(at(at(later, "interfaces").get_items()->front(), "name"), s("tcp1"));
    }
    EXPECT_EQ(dict_size_or_items(later), dict_size_or_items(at_once));
    // Puts back what was removed, so the next request starts from the same core.
    t().register_interface(1, "tcp1");
    t().storage.insert_path(near, test_path(1, 1, std::nullopt));
  }
}

TEST_F(RpcNodeFixture, TheServerLogsARequestInItsOwnFormOnlyOnceItParsed) {
  // In place before the dispatcher is used, so that its log messages are caught.
  quonet_std_test::RecordCapture capture;
  // Declared before the dispatcher, which holds its address: locals are destroyed in reverse
  // order, so the mutex outlives it.
  quonet_std::TrackedMutex<int> core_mutex(0);
  auto context = make_node_rpc_dispatch({.core_mutex = &core_mutex, .core = node.get()});
  struct Case {
    RpcValue request;
    RpcEncoding encoding;
    std::string logged;  // empty: refused, nothing logged
  };
  const std::vector<Case> cases = {
      {dict_of({{"get", s("link_count")}}), RpcEncoding::Pickle, "RPC request: GetLinkCount (Pickle)"},
      {dict_of({{"get", s("no_such_table")}}), RpcEncoding::Msgpack, ""},
  };
  for (const Case& c : cases) {
    // Counting first makes the check independent of lines captured by earlier cases.
    const std::size_t before = capture.messages_containing("RPC request: ").size();
    // An empty expected text means refusal, so the request succeeds exactly when a log line is
    // expected.
    EXPECT_EQ(context->dispatch(c.request, c.encoding, start).has_value(), !c.logged.empty()) << c.logged;
    const auto logged = capture.messages_containing("RPC request: ");
    ASSERT_EQ(logged.size(), before + (c.logged.empty() ? 0 : 1));
    if (!c.logged.empty()) {
      EXPECT_EQ(logged.back().message, c.logged);
    }
  }
}

TEST_F(RpcNodeFixture, DispatcherAnswersAndChangesUnderTheCore) {
  t().register_interface(1, "tcp1");
  qt::InterfaceBitrate bitrate1;
  bitrate1.bitrate = 1000;
  t().set_interface_bitrate(1, bitrate1);
  // near is a direct neighbour on interface 1. far is three hops away through hop, on interface 7,
  // which is not registered.
  const Hash16 near = filled(0x11), far = filled(0x22), hop = filled(0x33);
  t().storage.insert_path(near, test_path(1, 1, std::nullopt));
  t().storage.insert_path(far, test_path(7, 3, hop));
  t().storage.insert_cached_announce(near, Bytes(50, 1));
  const RpcHandlerContext context{start};
  // Requests run against the live core and some change it, so the order of the checks below
  // matters.
  auto ask = [&](RpcRequest request) { return rpc_reply_value(*node, request, context); };
  auto with_hash = [](K kind, Bytes hash) { return RpcRequest{.kind = kind, .hash = std::move(hash)}; };
  // A longer hash whose first sixteen bytes are near's. The padding byte makes sure that a match
  // comes from those sixteen alone.
  Bytes near20(near.begin(), near.end());
  near20.resize(20, 0xee);

  // The path is found by the first sixteen bytes, and its interface at bitrate 1000 lifts the
  // timeout from 6.0 to 10.0. Fifteen bytes or an unknown hash fall back to 6.0 without an error.
  EXPECT_EQ(ask(with_hash(K::GetFirstHopTimeout, near20)), f(10.0));
  EXPECT_EQ(ask(with_hash(K::GetFirstHopTimeout, Bytes(15, 0x11))), f(6.0));
  EXPECT_EQ(ask(with_hash(K::GetFirstHopTimeout, Bytes(16, 0x77))), f(6.0));
  // A direct path names the destination itself as the next hop, far gives hop, and an unknown
  // destination gives none.
  EXPECT_EQ(ask(with_hash(K::GetNextHop, Bytes(near.begin(), near.end()))), b(Bytes(16, 0x11)));
  EXPECT_EQ(ask(with_hash(K::GetNextHop, Bytes(far.begin(), far.end()))), b(Bytes(16, 0x33)));
  EXPECT_EQ(ask(with_hash(K::GetNextHop, Bytes(16, 0x77))), none());
  EXPECT_EQ(ask(with_hash(K::GetNextHopIfName, Bytes(near.begin(), near.end()))), s("tcp1"));
  EXPECT_EQ(ask(with_hash(K::GetNextHopIfName, Bytes(far.begin(), far.end()))), s("unknown"));
  EXPECT_EQ(ask(with_hash(K::GetPacketQ, Bytes(16, 1))), none());

  // near has 1 hop and far has 3, so a limit of 1 keeps one row and 3 keeps both. Only a missing
  // limit means unlimited; -1 lets nothing through.
  for (const auto& [max_hops, count] : std::vector<std::pair<std::optional<std::int64_t>, std::size_t>>{
           {std::nullopt, 2}, {-1, 0}, {0, 0}, {1, 1}, {3, 2}}) {
    const RpcValue rows = ask({.kind = K::GetPathTable, .max_hops = max_hops});
    EXPECT_EQ(rows.get_items()->size(), count);
    // This listing leaves out the key that path_table_row writes in the first row test.
    for (const RpcValue& row : *rows.get_items()) EXPECT_FALSE(has(row, "announce_emitted"));
  }

  const Bytes near16(near.begin(), near.end());
  std::vector<RpcValue> data_replies;
  // The sequence is the point: once retained, a destination cannot be marked used and the answer
  // is false; after unretain the same request gives true.
  for (K kind : {K::DestinationDataRetain, K::DestinationDataUsed, K::DestinationDataUnretain, K::DestinationDataUsed})
    data_replies.push_back(ask(with_hash(kind, near16)));
  EXPECT_EQ(data_replies, (std::vector<RpcValue>{RpcValue::boolean(true), RpcValue::boolean(false),
                                                 RpcValue::boolean(true), RpcValue::boolean(true)}));
  EXPECT_EQ(ask(with_hash(K::DestinationDataRetain, Bytes(16, 0x77))), RpcValue::boolean(false));
  // A hash of eight bytes gives false, the same answer as an unknown destination.
  EXPECT_EQ(ask(with_hash(K::DestinationDataRetain, Bytes(8, 0x11))), RpcValue::boolean(false));

  const Bytes identity(16, 0x44);
  EXPECT_EQ(ask({.kind = K::BlackholeIdentity, .hash = identity, .reason = "spam"}), RpcValue::boolean(true));
  // Blackholing an identity twice gives none, not false, and leaves the first entry alone: the
  // reason is still "spam" below.
  EXPECT_EQ(ask({.kind = K::BlackholeIdentity, .hash = identity}), none());
  EXPECT_EQ(ask(with_hash(K::IsBlackholed, identity)), RpcValue::boolean(true));
  const RpcValue holes = ask({.kind = K::GetBlackholedIdentities});
  const RpcValue& hole = holes.get_dict()->at(b(identity));
  EXPECT_EQ(at(hole, "reason"), s("spam"));
  EXPECT_EQ(at(hole, "until"), none());
  // An entry made over RPC names this node's own transport identity as its source.
  EXPECT_EQ(at(hole, "source"), b(Bytes(t().transport_id.begin(), t().transport_id.end())));
  EXPECT_EQ(ask(with_hash(K::UnblackholeIdentity, identity)), RpcValue::boolean(true));
  EXPECT_EQ(ask(with_hash(K::UnblackholeIdentity, identity)), none());
  // False marks a hash of the wrong length, whereas none above means there was nothing to change.
  EXPECT_EQ(ask(with_hash(K::BlackholeIdentity, Bytes(3, 1))), RpcValue::boolean(false));

  // Creates the queue that the next line dereferences; without it the optional may be empty.
  t().configure_announce_queue(1, 1000);
  t().interface_record(1).announce_queue->items.push_back({});
  EXPECT_EQ(ask({.kind = K::DropAnnounceQueues}), RpcValue::boolean(true));
  // Dropping empties the queue but must keep the queue object, since its configured bitrate of
  // 1000 is stored there.
  ASSERT_TRUE(t().interface_record(1).announce_queue.has_value());
  EXPECT_TRUE(t().interface_record(1).announce_queue->items.empty());
  EXPECT_EQ(t().interface_record(1).announce_queue->bitrate, 1000u);

  // The count covers paths whose next hop is hop, which is far alone. near survives, as the first
  // DropPath shows by returning true; the second finds nothing and returns false.
  EXPECT_EQ(ask(with_hash(K::DropAllVia, Bytes(hop.begin(), hop.end()))), i(1));
  EXPECT_EQ(ask(with_hash(K::DropPath, near16)), RpcValue::boolean(true));
  EXPECT_EQ(ask(with_hash(K::DropPath, near16)), RpcValue::boolean(false));

  // Both tables still appear, although the paths were just dropped. A table that was not asked for
  // has no key, and "rows_for" repeats the order of the request.
  const RpcValue tables =
      ask({.kind = K::GetTransportTables, .rows = {TransportTable::Tunnels, TransportTable::PathTable}});
  EXPECT_EQ(at(tables, "rows_for"), RpcValue::list({s("tunnels"), s("path_table")}));
  EXPECT_TRUE(has(tables, "tunnels"));
  EXPECT_FALSE(has(tables, "reverse_table"));
  // The sizes do not follow the selection: seven tables are listed although two were asked for.
  EXPECT_EQ(at(tables, "table_sizes").get_items()->size(), 7u);
  EXPECT_EQ(ask({.kind = K::GetDiscoveredInterfaces}), RpcValue::list({}));
}

}  // namespace
