/*
 * Checks the stateless rules of the BLE interface by running tables of inputs through them:
 * reading peer lists, advertisement records, dial decisions, address classes, link limits and the
 * choice between duplicate links. No radio, clock or session is involved; each case is one call
 * and a comparison of its result. Small helpers turn structured results into a line of text, so
 * that one equality covers values and errors alike. The advertisement parser is also compared with
 * the output of a Python script, which supplies both the input bytes and the expected summary.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/link_table.h"
#include "quonet_std/interfaces/ble/settings.h"
#include "support/run_program.h"

namespace quonet_std::interfaces::ble {
namespace {

using quonet_core::Bytes;
using quonet_core::Hash16;

// The number reads from the most significant byte down: 0xAABBCCDDEEFF becomes AA:BB:CC:DD:EE:FF.
BleAddress addr(std::uint64_t n) { return ble_address_from_number(n); }

// Folds a parse result into one string: an error gets a prefix, and each entry becomes its kind
// letter, its bytes in hex and a trailing space. An empty list therefore gives an empty string,
// which differs from an error.
std::string describe(const std::expected<std::vector<BlePeerEntry>, std::string>& parsed) {
  if (!parsed) return "error: " + parsed.error();
  std::string out;
  for (const auto& e : *parsed) {
    out += e.kind == BlePeerEntry::Kind::Address ? "A:" : "I:";
    // An address entry shows its six bytes, an identity entry just the first four. That is why a
    // 32-digit identity is expected to print the same eight digits as its short form.
    out += quonet_core::to_hex(std::span(e.bytes).first(e.kind == BlePeerEntry::Kind::Address ? 6 : 4)) + " ";
  }
  return out;
}

TEST(BleSettings, PeerEntries) {
  // Starts with the closing quote, because each expected message puts the rejected entry directly
  // in front of it.
  const std::string bad =
      "' is neither a BLE address (AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer identity (8 or 32 hex digits)";
  struct Case {
    std::vector<std::string> values;
    std::string expected;
  };
  // Entries are trimmed, blank ones are skipped, and one bad entry fails the whole list even after
  // a good one. The error quotes the trimmed text. The entry with +1 has a sign that a lenient
  // number reader would accept, so it pins that pairs must be two hex digits.
  const std::vector<Case> cases = {
      {{"  AA:bb:CC:dd:EE:ff \t"}, "A:aabbccddeeff "},
      {{"AA-BB-CC-DD-EE-FF"}, "A:aabbccddeeff "},
      {{"AA:BB-CC:DD-EE:FF"}, "A:aabbccddeeff "},
      {{"aabbccddeeff"}, "A:aabbccddeeff "},
      {{"0123abcd"}, "I:0123abcd "},
      {{"0123ABCD456789ef0123456789abcdef"}, "I:0123abcd "},
      {{"   ", "", "0123abcd", " \t"}, "I:0123abcd "},
      {{" ", ""}, ""},
      {{}, ""},
      {{"0123abcd", "A:BB:CC:DD:EE:F"}, "error: BLEInterface accept_only entry 'A:BB:CC:DD:EE:F" + bad},
      {{"AA:BB:CC:DD:EE"}, "error: BLEInterface accept_only entry 'AA:BB:CC:DD:EE" + bad},
      {{"AA:BB:CC:DD:EE:FF:00"}, "error: BLEInterface accept_only entry 'AA:BB:CC:DD:EE:FF:00" + bad},
      {{"AA::BB:CC:DD:EE"}, "error: BLEInterface accept_only entry 'AA::BB:CC:DD:EE" + bad},
      {{"aabbccddee"}, "error: BLEInterface accept_only entry 'aabbccddee" + bad},
      {{"0123abcg"}, "error: BLEInterface accept_only entry '0123abcg" + bad},
      {{"aabbccddeefg"}, "error: BLEInterface accept_only entry 'aabbccddeefg" + bad},
      {{" +1:02:03:04:05:06 "}, "error: BLEInterface accept_only entry '+1:02:03:04:05:06" + bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_ble_peer_entry("accept_only", c.values)), c.expected) << ::testing::PrintToString(c.values);
  }
  // The first argument goes into the message, so the user sees which of the two lists holds the
  // bad entry.
  EXPECT_EQ(describe(parse_ble_peer_entry("initiate_only", std::vector<std::string>{"xyz"})),
            "error: BLEInterface initiate_only entry 'xyz" + bad);

  const BleSettings defaults;
  EXPECT_EQ(defaults.max_links, 4u);
  EXPECT_EQ(defaults.min_rssi, -85);
  EXPECT_EQ(defaults.discovery_interval, std::chrono::seconds(5));
  EXPECT_TRUE(defaults.enable_central && defaults.enable_peripheral);
}

TEST(BleSettings, EntriesMatch) {
  const auto id = BlePeerEntry::identity({0x01, 0x23, 0xAB, 0xCD});
  const auto a = BlePeerEntry::address(addr(0xAABBCCDDEEFF));
  // The fifth byte is not part of the entry, so a match here shows that the four stored bytes
  // decide.
  const Hash16 identity{0x01, 0x23, 0xAB, 0xCD, 9};
  EXPECT_TRUE(ble_entry_matches_identity(id, identity));
  EXPECT_FALSE(ble_entry_matches_identity(a, identity));
  EXPECT_TRUE(ble_entry_matches_address(a, addr(0xAABBCCDDEEFF)));
  // This address begins with the very bytes of the identity entry and still must not match: the
  // kinds do not cross.
  EXPECT_FALSE(ble_entry_matches_address(id, addr(0x0123ABCD0000)));
  // A hint is the first four identity bytes read little-endian, so 01 23 AB CD is 0xCDAB2301. The
  // big-endian reading on the next line must fail.
  EXPECT_TRUE(ble_entry_matches_hint(id, 0xCDAB2301u));
  EXPECT_FALSE(ble_entry_matches_hint(id, 0x0123ABCDu));
  EXPECT_FALSE(ble_entry_matches_hint(id, std::nullopt));
}

std::string summary_text(const BleAdvertSummary& s) {
  // Room for two hex digits and the terminating zero.
  char caps[3];
  std::snprintf(caps, sizeof caps, "%02x", s.caps);
  return std::to_string(s.service_found) + " " + std::to_string(s.record_present) + " " + caps + " " +
         fmt_identity_hint(s.hint);
}

TEST(BleAdvert, ParsesWhatPythonBuilt) {
  // Each output line holds a name, the advertisement in hex and the expected summary, separated by
  // tabs. The summary must have the layout that summary_text writes.
  const auto run = quonet_std_test::run_python_script("ble_advert_oracle.py", {});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  int cases = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    // The hex column is what lies between the first and the last tab, so the summary itself may
    // contain spaces but no tab.
    const auto tab1 = line.find('\t'), tab2 = line.rfind('\t');
    const std::string hex = line.substr(tab1 + 1, tab2 - tab1 - 1);
    // A dash stands for an empty advertisement, which would otherwise leave an empty column.
    const Bytes data = hex == "-" ? Bytes{} : quonet_core::from_hex(hex).value();
    EXPECT_EQ(summary_text(parse_ble_advert(data, BLE_SERVICE_UUID_ADV)), line.substr(tab2 + 1)) << line;
  }
  // Guards against a script that prints little or nothing, with which the loop above would pass
  // without checking anything.
  EXPECT_GE(cases, 10);
}

TEST(BleAdvert, RecordNameAndHint) {
  const Hash16 identity{0x0A, 0x1B, 0x2C, 0x3D, 0xFF};
  EXPECT_EQ(ble_local_name(identity), "QN-0a1b2c3d");
  EXPECT_EQ(fmt_identity_hint(ble_identity_hint(identity)), "0a1b2c3d");
  EXPECT_EQ(fmt_identity_hint(std::nullopt), "unknown");
  // The record is 03, a flag byte and the four hint bytes. The flag byte is 0x18 with the free
  // slots shifted left by one, capped at 3: one slot gives 0x1a, three give 0x1e, and 200 gives
  // 0x1e as well.
  const std::vector<std::pair<unsigned, std::string>> slots = {
      {0, "03180a1b2c3d"}, {1, "031a0a1b2c3d"}, {3, "031e0a1b2c3d"}, {200, "031e0a1b2c3d"}};
  for (const auto& [free, hex] : slots) EXPECT_EQ(quonet_core::to_hex(ble_advert_record(identity, free)), hex) << free;
  // Our own record read back through a scan.
  const auto record = ble_advert_record(identity, 2);
  const auto scan = ble_scan_decision(addr(1), addr(2), true, quonet_core::ByteView(record), false);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->hint, ble_identity_hint(identity));
  EXPECT_TRUE(scan->slot_count_present);
  EXPECT_EQ(scan->free_slots, 2);
}

TEST(BleAdvert, ScanDecisions) {
  using D = BleDialDecision;
  // Bit 0 of the second byte marks a peripheral-only node: 0x19 has it, 0x18 does not.
  const Bytes peripheral_only{0x03, 0x19};
  const Bytes slots_zero{0x03, 0x18};
  // Bit 0 is set here too, so if the leading 0x02 were accepted the decision would become
  // InitiatePeerPeripheralOnly instead of waiting.
  const Bytes no_record{0x02, 0x1F};
  const Bytes too_long(253, 0x03);  // 253 + 3 reaches 256: left out
  struct Case {
    std::string name;
    std::uint64_t own, peer;
    bool listed;
    std::optional<Bytes> data;
    bool fallback;
    std::optional<D> decision;
    bool record;
  };
  // The order of the rules shows in the equal-address cases: a peripheral-only peer is dialled
  // even then, while without that flag equality blocks the dial even when the fallback is on.
  // Otherwise the lower address dials, and the fallback turns waiting into dialling. Without the
  // service there is no decision at all.
  const std::vector<Case> cases = {
      {"own lower", 1, 2, true, std::nullopt, false, D::InitiateLowerAddress, false},
      {"own higher", 2, 1, true, std::nullopt, false, D::WaitPeerLowerAddress, false},
      {"own higher with fallback", 2, 1, true, std::nullopt, true, D::InitiateFallback, false},
      {"equal", 5, 5, true, std::nullopt, true, D::NobodyEqualAddresses, false},
      {"peer peripheral-only", 2, 1, true, peripheral_only, false, D::InitiatePeerPeripheralOnly, true},
      {"peripheral-only, equal", 5, 5, true, peripheral_only, false, D::InitiatePeerPeripheralOnly, true},
      {"record without peripheral-only", 1, 2, true, slots_zero, false, D::InitiateLowerAddress, true},
      {"version 2 is no record", 2, 1, true, no_record, false, D::WaitPeerLowerAddress, false},
      {"record too long", 1, 2, true, too_long, false, D::InitiateLowerAddress, false},
      {"record but no service", 1, 2, false, slots_zero, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ble_scan_decision(addr(c.own), addr(c.peer), c.listed,
                                     c.data ? std::optional<quonet_core::ByteView>(*c.data) : std::nullopt, c.fallback);
    // Must be fatal on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.decision.has_value());
    if (!r) continue;
    EXPECT_EQ(r->decision, *c.decision);
    EXPECT_EQ(r->record_present, c.record);
    if (!c.record) {
      EXPECT_EQ(r->caps, 0);
    }
  }
  EXPECT_EQ(ble_dial_decision_name(D::InitiateFallback), "initiate_fallback");
  EXPECT_TRUE(ble_decision_initiates(D::InitiatePeerPeripheralOnly));
  EXPECT_FALSE(ble_decision_initiates(D::WaitWeArePeripheralOnly));
}

TEST(BleAddress, NumbersAndClasses) {
  EXPECT_EQ(ble_address_number(addr(0xAABBCCDDEEFF)), 0xAABBCCDDEEFFu);
  EXPECT_EQ(ble_address_from_number(0xAABBCCDDEEFF), (BleAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(fmt_ble_address(addr(0xAABBCCDDEE0F)), "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(fmt_ble_address_hex(addr(0xAABBCCDDEE0F)), "aabbccddee0f");
  // The boundary lies at the top two bits: 0xC0 has both set, 0xBF only the first.
  EXPECT_TRUE(is_random_static(0xC00000000000));
  EXPECT_FALSE(is_random_static(0xBFFFFFFFFFFF));

  struct Case {
    std::optional<std::string_view> type;
    std::uint64_t address;
    std::uint8_t expected;
  };
  // A random address is classed by its top two bits: 11 gives 1, 01 gives 2, and 00 or 10 gives 3.
  // For a public type the bits do not count. An unknown, empty or absent type gives 255, and the
  // type is case-sensitive, so "Random" is unknown.
  const std::vector<Case> cases = {
      {"public", 0xC01122334455, 0},  {"br/edr", 0x001122334455, 0}, {"random", 0xC01122334455, 1},
      {"random", 0x401122334455, 2},  {"random", 0x001122334455, 3}, {"random", 0x801122334455, 3},
      {"Random", 0xC01122334455, 255}, {"", 0xC01122334455, 255},    {std::nullopt, 0xC01122334455, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(ble_address_class(c.type, addr(c.address))), c.expected)
        << c.type.value_or("(unreadable)") << " " << std::hex << c.address;
  }
  EXPECT_FALSE(is_rotating_address(BleAddressClass::Public, addr(0x001122334455)));
  // With an unreported class the top bits decide: 0xC0 counts as fixed, 0x40 as rotating.
  EXPECT_FALSE(is_rotating_address(BleAddressClass::Unreported, addr(0xC01122334455)));
  EXPECT_TRUE(is_rotating_address(BleAddressClass::Unreported, addr(0x401122334455)));
  EXPECT_TRUE(is_rotating_address(BleAddressClass::ResolvablePrivate, addr(0x401122334455)));
}

TEST(BleLinkTableRules, UsableMtuAndSlots) {
  // The result is the MTU less 3, held between 20 and 512: 185 gives 182. The last two inputs
  // catch a cut to 16 bits before the clamp, where 65536 would turn into 0 and give 20.
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> mtus = {
      {0, 20}, {22, 20}, {23, 20}, {185, 182}, {515, 512}, {65535, 512}, {65536, 512}, {1ull << 40 | 100, 512}};
  for (const auto& [mtu, usable] : mtus) EXPECT_EQ(ble_usable_mtu(mtu), usable) << mtu;

  struct Case {
    std::uint32_t max_links;
    std::size_t link_limit, incoming_limit;
  };
  // At least one link is allowed, and incoming links get one place fewer than the total but no
  // less than one. The count of free slots is capped at 255, so 299 incoming places are reported
  // as 255.
  for (const Case& c : std::vector<Case>{{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 2}, {4, 4, 3}, {300, 300, 299}}) {
    const BleLinkTable t(c.max_links, {}, Hash16{});
    EXPECT_EQ(t.link_limit, c.link_limit) << c.max_links;
    EXPECT_EQ(t.incoming_limit, c.incoming_limit) << c.max_links;
    EXPECT_EQ(ble_free_slots(t), std::min<std::size_t>(c.incoming_limit, 255)) << c.max_links;
  }
}

TEST(BleLinkTableRules, DuplicateRule) {
  const Hash16 low{0x01}, high{0x02};
  struct Case {
    std::string name;
    std::uint64_t silence;
    bool old_incoming, new_incoming;
    std::uint16_t old_mtu, new_mtu;
    Hash16 own, peer;
    bool keep_old;
    BleDupRule rule;
  };
  // Silence of 30000 ms decides first. Within one role the old outgoing link stays, but a new
  // incoming one replaces the old. Across roles the link dialled by the lower identity stays, so
  // two ends with different identities pick the same connection. Equal identities are treated like
  // a higher peer.
  const std::vector<Case> cases = {
      {"silent 30000: abandoned", 30000, false, false, 20, 20, low, high, false, BleDupRule::Abandoned},
      {"silent 29999, two outgoing", 29999, false, false, 20, 20, low, high, true, BleDupRule::SameRole},
      {"two incoming: the new one", 0, true, true, 182, 20, low, high, false, BleDupRule::SameRole},
      // Across roles only the identities count, whatever the MTUs.
      {"old outgoing, peer higher", 0, false, true, 20, 182, low, high, true, BleDupRule::PeloraIdentity},
      {"old outgoing, peer lower", 0, false, true, 512, 20, high, low, false, BleDupRule::PeloraIdentity},
      {"old incoming, peer higher", 0, true, false, 512, 20, low, high, false, BleDupRule::PeloraIdentity},
      {"old incoming, peer lower", 0, true, false, 20, 512, high, low, true, BleDupRule::PeloraIdentity},
      {"old incoming, peer equal", 0, true, false, 20, 20, low, low, false, BleDupRule::PeloraIdentity},
  };
  for (const auto& c : cases) {
    const auto [keep, rule] = ble_dup_rule(c.silence, c.old_incoming, c.new_incoming, c.old_mtu, c.new_mtu, c.own, c.peer);
    EXPECT_EQ(keep, c.keep_old) << c.name;
    EXPECT_EQ(rule, c.rule) << c.name;
  }
  EXPECT_EQ(ble_dup_rule_name(BleDupRule::PeloraMtu), "pelora_mtu");
  EXPECT_EQ(ble_dup_rule_name(BleDupRule::WaitingMtu), "waiting_mtu");
}

}  // namespace
}  // namespace quonet_std::interfaces::ble
