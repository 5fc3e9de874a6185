/*
 * Checks the functions that list, look up and change the state of a Transport from outside: paths,
 * reverse and link entries, interfaces, cached announces, blackholed identities and memory use.
 * Most tests write straight into the transport's storage and tables, call a query and compare
 * whole rows, so no packets have to travel. Announces come from a Python script, together with the
 * hashes Python computed, which gives the identity lookups an independent reference. The changing
 * calls are also checked for what they leave alone, such as other paths, events and pending
 * actions.
 */
#include "quonet_core/transport/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "support/python.h"

namespace quonet_core::transport {
namespace {

// set_interface_mode is given the mode as a plain byte, hence the casts.
constexpr auto ROAMING = static_cast<std::uint8_t>(InterfaceMode::Roaming);
constexpr auto ACCESS_POINT = static_cast<std::uint8_t>(InterfaceMode::AccessPoint);
constexpr auto FULL = static_cast<std::uint8_t>(InterfaceMode::Full);

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// Writes the time as a 40-bit big-endian number into bytes 5 to 9 and leaves the rest zero. For
// example 1800000005 is 0x6B49D205 and is stored as 00 6B 49 D2 05. Equal times give equal blobs.
RandomBlob blob(std::uint64_t emission_secs) {
  RandomBlob b{};
  for (int i = 0; i < 5; ++i) b[5 + i] = static_cast<std::uint8_t>(emission_secs >> (8 * (4 - i)));
  return b;
}

// Starts at the seed and adds 7 per byte, wrapping at 256, so seed 0x10 gives 10, 17, 1E and so
// on. The first byte is the seed itself, so different seeds give different keys.
Bytes private_key(std::uint8_t seed) {
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// An announce built from the wire format alone, with the destination and
// identity hashes Python computed for it.
struct PythonAnnounce {
  Bytes packed;
  Hash16 destination{};
  Hash16 identity{};
};

// The seed decides the identity, and seed and aspect together the destination: "one" and "two"
// under one seed are two destinations of one identity. Random part and time are fixed, so that
// repeated calls ask for the same announce.
PythonAnnounce python_announce(std::uint8_t key_seed, const std::string& aspect) {
  auto r = quonet_test::run_python("build_announce.py", {to_hex(private_key(key_seed)), "quonet", aspect, "--random16",
                                                         std::string(32, '7'), "--time", "1800000000"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  std::string hex, line;
  // The script answers with the packed announce in hex on the first line and both hashes on the
  // second.
  std::getline(in, hex);
  std::getline(in, line);
  PythonAnnounce out;
  out.packed = from_hex(hex).value_or(Bytes{});
  const auto dest_at = line.find("destination="), id_at = line.find(" identity=");
  EXPECT_NE(id_at, std::string::npos) << r.out;
  // The offsets 12 and 10 are the lengths of "destination=" and " identity=", and 32 hex digits
  // make a 16-byte hash. The replacement values keep unreadable hex from throwing here.
  out.destination = to_array<16>(from_hex(line.substr(dest_at + 12, 32)).value_or(Bytes(16)));
  out.identity = to_array<16>(from_hex(line.substr(id_at + 10, 32)).value_or(Bytes(16)));
  return out;
}

// Keeps the sentences with their fields, which the text of a log line leaves out.
struct QuerySentenceSink final : log::Sink {
  struct Entry {
    log::Level level;
    std::string text;
    std::vector<std::pair<std::string, std::string>> fields;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Initialised before the constructor body runs, so it holds the sink that was active before this
  // one took over.
  log::Sink* previous = log::sink();
  std::vector<Entry> sentences;

  QuerySentenceSink() { log::set_sink(this); }
  ~QuerySentenceSink() override { log::set_sink(previous); }
  bool enabled(std::string_view target, log::Level) const override { return target == log::TRANSPORT; }
  void write(const log::Record& record) override {
    // Records that carry an event name are left out, so that the tests compare only the plain
    // sentences.
    if (!record.event.empty()) return;
    Entry e{record.level, std::string(record.message), {}};
    // Keys and message are copied into strings, since the entries are kept after write() has
    // returned.
    for (const auto& f : record.fields) e.fields.emplace_back(std::string(f.key), f.value);
    sentences.push_back(std::move(e));
  }
};

// The order of the members matters: the transport is built with the clock and with an identity
// drawn from the random source, so both must exist before it.
struct QueryFixture : ::testing::Test {
  ManualClock clock{1000};
  SeededRandom random{9};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  // Every path gets the same peer 0xBB, which lets the removal test show that paths are matched by
  // next hop and not by peer.
  void add_path(const Hash16& destination, InterfaceId interface, std::uint8_t hops, std::uint64_t expires,
                std::optional<Hash16> next_hop = std::nullopt, std::vector<RandomBlob> blobs = {}) {
    transport.storage.insert_path(destination,
                                  PathEntry{std::move(blobs), expires, interface, next_hop, filled(0xBB), hops});
  }
};

// A path stores when it expires, not when it was learned. The row works the time back as expiry
// minus the lifetime for the interface's mode: 21600000 ms (6 hours) for roaming, 86400000 (one
// day) for access point and 604800000 (seven days) for full.
TEST_F(QueryFixture, PathRowsDatePathsByTheirInterfacesMode) {
  const std::uint64_t t = 5000;
  transport.set_interface_mode(1, ROAMING);
  transport.set_interface_mode(2, ACCESS_POINT);
  transport.set_interface_mode(3, FULL);
  // Expiry 1000 is less than a lifetime, so the subtraction would go below zero; the row shows 0
  // instead.
  add_path(filled(0x40), 4, 3, 1000, filled(0x99));  // without mode, shorter than a lifetime
  add_path(filled(0x30), 3, 2, t + 604800000, std::nullopt, {blob(7)});
  add_path(filled(0x20), 2, 1, t + 86400000);
  // Added last but expected first, because the rows come sorted by destination. Of its two blobs
  // the later emission time, 1800000005, appears in the row; a path without blobs shows 0.
  add_path(filled(0x10), 1, 5, t + 21600000, filled(0x98), {blob(1800000005), blob(1800000001)});

  const std::vector<PathRow> expected = {
      {filled(0x10), t + 21600000, 1, t, 1800000005, 5, filled(0x98)},
      {filled(0x20), t + 86400000, 2, t, 0, 1, std::nullopt},
      {filled(0x30), t + 604800000, 3, t, 7, 2, std::nullopt},
      {filled(0x40), 1000, 4, 0, 0, 3, filled(0x99)},
  };
  EXPECT_EQ(path_table_entries(transport), expected);

  // The lifetime is that of the interface's mode now, not when the path was learned.
  transport.set_interface_mode(1, ACCESS_POINT);
  // The expiry t + 21600000 lies within one access point lifetime of 86400000, so the computed
  // time falls to 0.
  EXPECT_EQ(path_table_entries(transport)[0].timestamp, 0u);
  transport.config.path_lifetime_secs = 3600;
  // The configured lifetime of 3600 seconds now replaces the seven days for the full-mode
  // interface: 5000 + 604800000 - 3600000 = 601205000.
  EXPECT_EQ(path_table_entries(transport)[2].timestamp, t + 604800000 - 3600000);
}

// Paths 1 and 2 share a next hop, 3 has none and 4 has a different one, so one call can show both
// what is removed and what must stay.
TEST_F(QueryFixture, PathRemovalAndLookup) {
  const Hash16 via = filled(0xAA), other = filled(0xAB);
  add_path(filled(1), 1, 2, 90000, via, {blob(3), blob(4)});
  add_path(filled(2), 1, 3, 90000, via);
  add_path(filled(3), 2, 1, 90000);
  add_path(filled(4), 2, 2, 90000, other);

  const auto copy = path_entry(transport, filled(1));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->random_blobs, (std::vector<RandomBlob>{blob(3), blob(4)}));
  EXPECT_EQ(copy->via_peer, filled(0xBB));
  EXPECT_FALSE(path_entry(transport, filled(9)).has_value());

  // A next hop that no path uses removes nothing and returns 0; the return value is the number of
  // removed paths.
  EXPECT_EQ(drop_all_via(transport, filled(0x11)), 0u);
  EXPECT_EQ(drop_all_via(transport, via), 2u);
  EXPECT_EQ(transport.storage.get_path(filled(1)), nullptr);
  EXPECT_EQ(transport.storage.get_path(filled(2)), nullptr);
  EXPECT_NE(transport.storage.get_path(filled(3)), nullptr) << "a direct path has no next hop to match";
  EXPECT_NE(transport.storage.get_path(filled(4)), nullptr);

  EXPECT_TRUE(remove_path_entry(transport, filled(3)));
  // The second removal finds nothing and returns false. Removal through these calls is silent, so
  // a caller that needs a PathLost event has to see to it itself.
  EXPECT_FALSE(remove_path_entry(transport, filled(3)));
  EXPECT_TRUE(transport.events.empty()) << "no PathLost";
  EXPECT_TRUE(transport.pending_actions.empty());
}

// The rate is found by way of the path's interface. The announce queue's rate comes first, and the
// configured one counts only if there is no queue at all. A rate of 0 from either source is
// reported as unknown, so with a queue at 0 and 1200 configured there is no result.
TEST_F(QueryFixture, PathInterfaceBitrate) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> queue;
    std::optional<std::uint32_t> configured;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"queue", 9600, 1200, 9600},
      {"queue at 0 hides the configured rate", 0, 1200, std::nullopt},
      {"configured", std::nullopt, 1200, 1200},
      {"configured 0", std::nullopt, 0, std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  const Hash16 destination = filled(5);
  add_path(destination, 3, 1, 90000);
  EXPECT_FALSE(path_interface_bitrate(transport, filled(6)).has_value()) << "no path";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one transport, so queue and configured rate are cleared first; a queue left
    // from an earlier case would hide the configured rate of the next.
    transport.drop_announce_queue(3);
    transport.set_interface_bitrate(3, std::nullopt);
    // A queue of bitrate 0 cannot be configured; it is set in place.
    if (c.queue) transport.interface_record(3).announce_queue.emplace().bitrate = *c.queue;
    if (c.configured) transport.set_interface_bitrate(3, InterfaceBitrate{*c.configured, std::nullopt, std::nullopt});
    EXPECT_EQ(path_interface_bitrate(transport, destination), c.expected);
  }
}

TEST_F(QueryFixture, ReverseLinkAndInterfaceRows) {
  transport.storage.insert_reverse_entry(filled(0x52), ReverseEntry{700, 1, 2});
  // Inserted in descending order of the hashes, so the expected rows also show the sorting.
  transport.storage.insert_reverse_entry(filled(0x51), ReverseEntry{600, 3, 4});
  EXPECT_EQ(reverse_table_entries(transport),
            (std::vector<ReverseRow>{{filled(0x51), 3, 4, 600}, {filled(0x52), 1, 2, 700}}));

  // The signing key is the one stored field that the row leaves out.
  LinkEntry link{filled(0x61), 800, 5, 6, 900, 3, 4, Ed25519Key{}, true};
  transport.storage.insert_link_entry(filled(0x60), link);
  EXPECT_EQ(link_table_entries(transport),
            (std::vector<LinkRow>{{filled(0x60), filled(0x61), 800, 5, 6, 900, 3, 4, true}}));

  transport.register_interface(9, "radio");
  transport.register_interface(2, "tcp");
  transport.configure_announce_queue(9, 1200);
  transport.set_interface_bitrate(9, InterfaceBitrate{2400, std::nullopt, std::nullopt});
  transport.set_interface_bitrate(2, InterfaceBitrate{0, std::nullopt, std::nullopt});
  transport.set_interface_kind(9, 4);
  transport.set_interface_kind(7, 1);  // not registered: not listed
  // Rows are ordered by interface number, so 2 comes before 9 although it was registered later. A
  // configured rate of 0 is shown as 0 here, whereas path_interface_bitrate reports no value for
  // it. The "tcp" row has kind 11 without a kind having been set.
  EXPECT_EQ(interface_entries(transport),
            (std::vector<InterfaceRow>{{"tcp", std::nullopt, 0, 2, 11}, {"radio", 1200, 2400, 9, 4}}));
  EXPECT_EQ(interface_name(transport, 9), "radio");
  // Setting a kind for interface 7 did not register it, so it has no name either.
  EXPECT_FALSE(interface_name(transport, 7).has_value());
}

// a1 and a2 belong to one identity and b1 to another. Retaining works by identity and so covers
// both a1 and a2, while marking as used works on a single destination.
TEST_F(QueryFixture, CachedAnnouncesAndTheirIdentities) {
  const PythonAnnounce a1 = python_announce(0x10, "one"), a2 = python_announce(0x10, "two"),
                       b1 = python_announce(0x50, "one");
  ASSERT_NE(a1.identity, b1.identity);
  for (const auto* a : {&a1, &a2, &b1}) transport.storage.insert_cached_announce(a->destination, a->packed);
  const Hash16 garbage = filled(0xF0);
  // Forty equal bytes are no valid announce, so no identity can be read from them; the cache still
  // keeps the entry and lists it with its size.
  transport.storage.insert_cached_announce(garbage, Bytes(40, 0x01));

  EXPECT_EQ(cached_announce_identity(transport, a1.destination), a1.identity);
  EXPECT_EQ(cached_announce_identity(transport, a2.destination), a1.identity);
  EXPECT_EQ(cached_announce_identity(transport, b1.destination), b1.identity);
  EXPECT_FALSE(cached_announce_identity(transport, garbage).has_value());
  EXPECT_FALSE(cached_announce_identity(transport, filled(0x01)).has_value());

  EXPECT_FALSE(retain_identity_data(transport, filled(0x33))) << "an identity without cached announces";
  EXPECT_FALSE(unretain_identity_data(transport, filled(0x33)));
  EXPECT_TRUE(retain_identity_data(transport, a1.identity));
  // The clock is moved on so that the three possible times differ: 1000 at the start, 2500 given
  // for b1, and 3000 for what the query functions stamp themselves.
  clock.set_ms(3000);
  EXPECT_TRUE(transport.storage.mark_destination_used(b1.destination, 2500));

  auto rows = announce_cache_entries(transport);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(to_hex(row.hash));
    if (row.hash == a1.destination || row.hash == a2.destination) {
      // The first field is the time of last use, still empty for retained announces, and the last
      // field tells whether they are retained.
      EXPECT_EQ(row, (AnnounceCacheRow{std::nullopt, row.hash, a1.packed.size(), true}));
    } else if (row.hash == b1.destination) {
      EXPECT_EQ(row, (AnnounceCacheRow{2500, row.hash, b1.packed.size(), false}));
    } else {
      EXPECT_EQ(row, (AnnounceCacheRow{std::nullopt, garbage, 40, false}));
    }
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.hash < y.hash; }));

  EXPECT_TRUE(unretain_identity_data(transport, a1.identity));
  for (const auto& row : announce_cache_entries(transport)) {
    if (row.hash == a1.destination) {
      // Ending the retention also sets the time of last use to now, 3000, where it was empty
      // before.
      EXPECT_EQ(row, (AnnounceCacheRow{3000, row.hash, a1.packed.size(), false}));
    }
  }
}

// Blackholing links identity to path through the cached announces. It sweeps the paths of every
// listed identity, not just of the one being added, and does so only when the list gains a new
// entry.
TEST_F(QueryFixture, BlackholingAnIdentityDropsItsPaths) {
  const PythonAnnounce a1 = python_announce(0x10, "one"), a2 = python_announce(0x10, "two"),
                       b1 = python_announce(0x50, "one"), c1 = python_announce(0x90, "one");
  for (const auto* a : {&a1, &a2, &b1, &c1}) {
    transport.storage.insert_cached_announce(a->destination, a->packed);
    add_path(a->destination, 1, 2, 90000);
  }
  // No announce tells whose destination this is, so its path can't be matched to an identity and
  // stays.
  add_path(filled(0x01), 1, 2, 90000);  // nothing cached
  // Listed before, with a path learned since.
  transport.blackholed_identities[b1.identity] = BlackholeEntry{std::nullopt, filled(0xCC), "earlier"};

  std::vector<Hash16> doomed = {a1.destination, a2.destination, b1.destination};
  // The paths are removed in hash order, which the expected log lines follow. The Python hashes
  // aren't known in that order beforehand, hence the sort.
  std::sort(doomed.begin(), doomed.end());
  {
    QuerySentenceSink sink;
    EXPECT_TRUE(blackhole_identity(transport, a1.identity, 1.8e9, "spam"));
    std::vector<QuerySentenceSink::Entry> expected;
    for (const Hash16& d : doomed) {
      expected.push_back(
          {log::Level::Debug, "Removed path table entry associated with blackholed identity", {{"dest", to_hex(d)}}});
    }
    expected.push_back({log::Level::Info,
                        "Removed destinations associated with blackholed identities from path table",
                        {{"count", "3"}}});
    EXPECT_EQ(sink.sentences, expected);
  }
  for (const Hash16& d : doomed) EXPECT_EQ(transport.storage.get_path(d), nullptr);
  EXPECT_NE(transport.storage.get_path(c1.destination), nullptr);
  EXPECT_NE(transport.storage.get_path(filled(0x01)), nullptr);
  const BlackholeEntry& entry = transport.blackholed_identities.at(a1.identity);
  EXPECT_EQ(entry.until, 1.8e9);
  // An entry made on this node names its own transport id as the source.
  EXPECT_EQ(entry.source, transport.transport_id);
  EXPECT_EQ(entry.reason, "spam");

  // Listed already: nothing changes, not even a path learned meanwhile.
  add_path(a1.destination, 1, 2, 90000);
  {
    QuerySentenceSink sink;
    // False means that the identity was already listed. The reason "again" and the missing end do
    // not overwrite the stored "spam" and 1.8e9.
    EXPECT_FALSE(blackhole_identity(transport, a1.identity, std::nullopt, "again"));
    EXPECT_TRUE(sink.sentences.empty());
  }
  EXPECT_NE(transport.storage.get_path(a1.destination), nullptr);
  EXPECT_EQ(transport.blackholed_identities.at(a1.identity).reason, "spam");
  EXPECT_EQ(transport.blackholed_identities.at(a1.identity).until, 1.8e9);

  // Another identity, without reason or end: the path learned meanwhile for
  // the listed one goes with it.
  QuerySentenceSink sink;
  EXPECT_TRUE(blackhole_identity(transport, filled(0x77), std::nullopt, std::nullopt));
  EXPECT_FALSE(transport.blackholed_identities.at(filled(0x77)).reason.has_value()) << "an absent reason stays absent";
  EXPECT_FALSE(transport.blackholed_identities.at(filled(0x77)).until.has_value());
  EXPECT_EQ(transport.storage.get_path(a1.destination), nullptr);
  // One line for the removed path and one with the total. The count is 1 because only a1's path
  // was added again after the first sweep.
  ASSERT_EQ(sink.sentences.size(), 2u);
  EXPECT_EQ(sink.sentences[0].fields, (decltype(sink.sentences[0].fields){{"dest", to_hex(a1.destination)}}));
  EXPECT_EQ(sink.sentences[1].fields, (decltype(sink.sentences[1].fields){{"count", "1"}}));
  EXPECT_TRUE(transport.events.empty());
}

// Each line gives a raw size and an estimate, which is the raw size times the factor in brackets;
// the total adds up the estimates.
TEST_F(QueryFixture, MemoryReport) {
  const auto fresh = transport_memory_report(transport);
  EXPECT_EQ(fresh.text,
            "--- Transport ---\n"
            "announce_queues: 0 interfaces, 0 total queued, raw 0 bytes, estimated 0 bytes (deque 1x)\n"
            "local_destinations: 0 entries, raw 0 bytes, estimated 0 bytes (set 3x)\n"
            "tunnels: 0 tunnels, 0 paths, raw 0 bytes, estimated 0 bytes (map 3x)\n"
            "held_announces: 0 entries, raw 0 bytes, estimated 0 bytes (map 1.5x)\n"
            "pending_actions: 0 entries, raw 0 bytes, estimated 0 bytes (list 1x)\n");
  EXPECT_EQ(fresh.estimate, 0u);

  transport.configure_announce_queue(1, 1200);
  // The second queue stays empty and still counts as an interface, but adds no bytes.
  transport.configure_announce_queue(2, 1200);
  transport.interface_record(1).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(100), {}, 0, 0, std::nullopt, 1});
  transport.interface_record(1).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(50), {}, 0, 0, std::nullopt, 1});
  transport.local_destinations = {filled(1), filled(2), filled(3)};
  Tunnel with_paths;
  with_paths.paths[filled(1)] = TunnelPath{{blob(1)}, 0, 0, std::nullopt, 1};
  with_paths.paths[filled(2)] = TunnelPath{{blob(1), blob(2), blob(3)}, 0, 0, std::nullopt, 1};
  transport.tunnels[Hash32{}] = with_paths;
  transport.tunnels[Hash32{1}] = Tunnel{};
  // Held announces live in two places, per interface and on the transport, and the report adds
  // them up: 101 + 200 = 301 bytes. The odd sum also shows the rounding, as 1.5 times 301 is 451.5
  // and is reported as 451.
  transport.interface_record(1).held[filled(4)] = HeldAnnounce{Bytes(101), 2};
  transport.held_announces[filled(5)].packet = Bytes(200);
  transport.pending_actions.push_back(SendPacketAction{1, Bytes(30), std::nullopt});
  transport.pending_actions.push_back(BroadcastAction{std::nullopt, Bytes(45), {}, std::nullopt});

  // Other sums can be followed as well: three destinations of 16 bytes are 48, times 3 is 144; the
  // two actions hold 30 + 45 = 75 bytes. The second tunnel has no paths but is counted.
  const auto report = transport_memory_report(transport);
  EXPECT_EQ(report.text,
            "--- Transport ---\n"
            "announce_queues: 2 interfaces, 2 total queued, raw 184 bytes, estimated 184 bytes (deque 1x)\n"
            "local_destinations: 3 entries, raw 48 bytes, estimated 144 bytes (set 3x)\n"
            "tunnels: 2 tunnels, 2 paths, raw 360 bytes, estimated 1080 bytes (map 3x)\n"
            "held_announces: 2 entries, raw 301 bytes, estimated 451 bytes (map 1.5x)\n"
            "pending_actions: 2 entries, raw 75 bytes, estimated 75 bytes (list 1x)\n");
  // The total is 1934, built from the rounded figures of the lines, so it agrees with the printed
  // text.
  EXPECT_EQ(report.estimate, 184u + 144 + 1080 + 451 + 75);
}

// Only a setting that differs from the default is stored. Ingress control is on by default, so
// true clears the field; egress control is off by default, so false does. The interface's record
// remains after clearing, otherwise at() would throw.
TEST_F(QueryFixture, IngressAndEgressControl) {
  set_ingress_control(transport, 1, false);
  EXPECT_EQ(transport.interfaces.at(1).ingress_control, false);
  set_ingress_control(transport, 1, true);
  EXPECT_FALSE(transport.interfaces.at(1).ingress_control.has_value()) << "no setting means on";

  set_egress_control(transport, 2, true);
  EXPECT_EQ(transport.interfaces.at(2).egress_control, true);
  set_egress_control(transport, 2, false);
  EXPECT_FALSE(transport.interfaces.at(2).egress_control.has_value()) << "no setting means off";
}

}  // namespace
}  // namespace quonet_core::transport
