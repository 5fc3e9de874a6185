/*
 * Checks discovery announce data in both directions against a Python oracle: the oracle packs and
 * the C++ reader opens, then the C++ writer packs or builds and the oracle decodes. Requests go to
 * the script as tab-separated lines starting with build, map or open, and replies are matched to
 * requests by position. The reader takes the required stamp cost as a parameter, so the tests can
 * use cheap stamps, or pass cost 0 to keep the stamp from being the reason for a refusal. Text
 * cleaning and the optional-value readers are tested directly, without the oracle.
 */
#include "quonet_core/discovery/announce_data.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/bytes.h"
#include "quonet_core/hash.h"
#include "support/python.h"

namespace quonet_core::discovery {
namespace {

using quonet_test::run_python;

// The same sixteen bytes as Python's bytes(range(16, 32)) in common_pairs and as the hex text in
// the expected maps, so these places must change together.
const Hash16 kTransportId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                             0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
// Given to the reader as an argument and left out of the build requests, so a match on
// identity_hash shows that the field comes from the caller and not from the announce data.
const Hash16 kSigner = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Python's spelling of the common entries, with the given name and latitude
// values (Python literals) in place.
std::string common_pairs(std::string_view type, std::string_view name = "'Node one'",
                         std::string_view latitude = "51.5") {
  // The pairs are returned without enclosing brackets so that callers can add more before or after
  // them. The type is quoted here, while name and latitude go in as raw Python, which lets a case
  // pass None or an R(...) expression.
  std::ostringstream s;
  s << "(0, '" << type << "'), (1, True), (254, bytes(range(16, 32))), (255, " << name << "), (3, " << latitude
    << "), (4, -0.25), (5, None)";
  return s.str();
}

// The status check is not fatal, so after a failed run the caller still gets whatever lines were
// printed. Callers therefore have to check the count before indexing, or use at().
std::vector<std::string> oracle_lines(const std::string& input) {
  const auto py = run_python("discovery_announce_oracle.py", {}, input);
  EXPECT_EQ(py.status, 0) << py.out;
  std::vector<std::string> lines;
  std::istringstream in(py.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixed seed gives the same key pair in every run, and the static keeps generation to once per
// process.
Identity network_identity() {
  static const Identity id = [] {
    SeededRandom random(99);
    return generate_identity(random);
  }();
  return id;
}

// Announce data packed by the oracle, read here. Stamps are found at low costs
// (the reader's cost is a parameter) except for the 13/14 boundary.
TEST(DiscoveryAnnounceData, ReadsWhatTheOraclePacks) {
  const Identity net = network_identity();
  const std::string net_pub = to_hex(get_public_key(net));
  // A different seed gives a valid key pair that does not match net, so data encrypted to net must
  // stay closed to it.
  const Identity other = [] {
    SeededRandom random(5);
    return generate_identity(random);
  }();
  struct Case {
    std::string_view label;
    std::string cost;  // the oracle's stamp target
    // The cost handed to the reader, separate from the oracle's target. The "=14" and "=13" cases
    // are both read at 14: the first must pass and the second must fail, which pins the limit at
    // value >= required.
    std::uint32_t required;
    std::string flags;
    bool encrypt;
    // Not owned: it points at net or other, which outlive the table. Null means the reader has no
    // network identity, which is enough for plain data but makes it refuse encrypted data.
    const Identity* reader_identity;
    std::string pairs;
    // The parsed name, or empty when the data must be refused.
    std::string name;
  };
  const std::string tcp = common_pairs("TCPServerInterface") + ", (2, 'host.example'), (6, 4242)";
  // Flags 0x01 and 0x03 read like 0x00 and 0x02, so bit 0x02 decides on decryption. Nil and
  // missing differ: a nil latitude is accepted, a map without key 3 is refused. R(...) holds raw
  // MessagePack: c50010 is a bin16 header with length 0x0010 = 16, a longer form the reader must
  // accept, and cd012c is the integer key 300, which it must skip. A value of the wrong kind, such
  // as 1 for a boolean, refuses the whole announce.
  const Case cases[] = {
      {"tcp server with ifac", "2", 2, "00", false, nullptr, "[" + tcp + ", (7, 'mesh'), (8, None)]", "Node one"},
      {"flags 0x01 reads as plain", "2", 2, "01", false, nullptr, "[" + tcp + "]", "Node one"},
      {"encrypted", "2", 2, "02", true, &net, "[" + tcp + "]", "Node one"},
      {"flags 0x03 reads as encrypted", "2", 2, "03", true, &net, "[" + tcp + "]", "Node one"},
      {"encrypted without network identity", "2", 2, "02", true, nullptr, "[" + tcp + "]", ""},
      {"encrypted for another identity", "2", 2, "02", true, &other, "[" + tcp + "]", ""},
      {"stamp value 14 at cost 14", "=14", 14, "00", false, nullptr, "[" + tcp + "]", "Node one"},
      {"stamp value 13 at cost 14", "=13", 14, "00", false, nullptr, "[" + tcp + "]", ""},
      {"latitude nil", "1", 1, "00", false, nullptr, "[" + common_pairs("KISSInterface", "'k'", "None") + "]", "k"},
      {"latitude missing", "1", 1, "00", false, nullptr,
       "[(0, 'KISSInterface'), (1, False), (254, bytes(16)), (255, None), (4, None), (5, None)]", ""},
      {"transport id 15 bytes", "1", 1, "00", false, nullptr,
       "[(0, 'KISSInterface'), (1, False), (254, bytes(15)), (255, 'k'), (3, None), (4, None), (5, None)]", ""},
      {"transport id 17 bytes", "1", 1, "00", false, nullptr,
       "[(0, 'KISSInterface'), (1, False), (254, bytes(17)), (255, 'k'), (3, None), (4, None), (5, None)]", ""},
      {"transport id as bin16", "1", 1, "00", false, nullptr,
       "[(0, 'KISSInterface'), (1, False), (254, R('c50010' + bytes(range(16, 32)).hex())), (255, 'k'), "
       "(3, None), (4, None), (5, None)]",
       "k"},
      {"unlisted keys skipped", "1", 1, "00", false, nullptr,
       "[(20, {'a': {'b': [1, 2]}}), " + common_pairs("KISSInterface", "'k'") + ", (R('cd012c'), 'x')]", "k"},
      {"unknown type", "1", 1, "00", false, nullptr, "[" + common_pairs("UDPInterface") + "]", ""},
      {"no type", "1", 1, "00", false, nullptr,
       "[(1, True), (254, bytes(16)), (255, 'k'), (3, None), (4, None), (5, None)]", ""},
      {"transport as integer", "1", 1, "00", false, nullptr,
       "[(0, 'KISSInterface'), (1, 1), (254, bytes(16)), (255, 'k'), (3, None), (4, None), (5, None)]", ""},
      {"port as text", "1", 1, "00", false, nullptr, "[" + common_pairs("TCPServerInterface") + ", (6, '80')]", ""},
      {"name not UTF-8", "1", 1, "00", false, nullptr, "[" + common_pairs("KISSInterface", "R('a2ff41')") + "]", ""},
      {"empty map", "1", 1, "00", false, nullptr, "[]", ""},
      {"name of tabs and a dash", "1", 1, "00", false, nullptr, "[" + common_pairs("KISSInterface", "'\\t\\t-'") + "]",
       "Discovered KISSInterface"},
      {"name of non-ASCII letters", "1", 1, "00", false, nullptr,
       "[" + common_pairs("QuillInterface", "'\\u00e9\\u00e8'") + "]", "Discovered QuillInterface"},
      {"nil name", "1", 1, "00", false, nullptr, "[" + common_pairs("I2PInterface", "None") + "]",
       "Discovered I2PInterface"},
      {"name trimmed at both ends", "1", 1, "00", false, nullptr,
       "[" + common_pairs("KISSInterface", "'--alpha  beta)!!'") + "]", "alpha beta)"},
      {"line break inside the name", "1", 1, "00", false, nullptr,
       "[" + common_pairs("KISSInterface", "'a\\n]]\\r\\nb'") + "]", "a]]b"},
      {"nine blanks keep two", "1", 1, "00", false, nullptr, "[" + common_pairs("KISSInterface", "'a         b'") + "]",
       "a  b"},
  };
  std::ostringstream input;
  for (const auto& c : cases) {
    // The dash holds the key's place for plain data, so the pairs stay in the same field. Line
    // breaks inside names are written as Python escapes, so each request remains a single line.
    input << "build\t" << c.cost << "\t" << c.flags << "\t" << (c.encrypt ? net_pub : "-") << "\t" << c.pairs << "\n";
  }
  const auto lines = oracle_lines(input.str());
  // Fatal, because the loop below pairs lines[i] with cases[i].
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto app_data = from_hex(lines[i]);
    ASSERT_TRUE(app_data.has_value()) << c.label;
    const auto parsed = unpack_discovery_announce_data(*app_data, kSigner, c.required, c.reader_identity);
    // An empty name can stand for refusal because an accepted announce does not yield one: a name
    // with nothing usable in it becomes "Discovered " plus the type.
    if (c.name.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.label;
    EXPECT_EQ(parsed->name, c.name) << c.label;
    EXPECT_EQ(parsed->identity_hash, kSigner);
    EXPECT_GE(parsed->stamp_value, c.required) << c.label;
    // The hash covers the cleaned name, not the one sent: '--alpha  beta)!!' is hashed as "alpha
    // beta)".
    EXPECT_EQ(parsed->discovery_hash, compute_discovery_hash(parsed->transport_id, parsed->name)) << c.label;
  }
}

TEST(DiscoveryAnnounceData, ParsedFieldsOfAFullAnnounce) {
  // The address carries a line break and a trailing blank to be cleaned away, and key 9 is a
  // frequency, which a TCP server has no use for.
  const std::string pairs = "[" + common_pairs("TCPServerInterface", "'Edge relay'") +
                            ", (2, 'relay\\n.example '), (6, 4242), (7, 'mesh'), (8, None), (9, 868)]";
  const auto lines = oracle_lines("build\t1\t00\t-\t" + pairs + "\n");
  ASSERT_EQ(lines.size(), 1u);
  const auto parsed = unpack_discovery_announce(*from_hex(lines[0]), kSigner, 1);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "TCPServerInterface");
  EXPECT_TRUE(parsed->transport);
  EXPECT_EQ(parsed->transport_id, kTransportId);
  // Exact comparison works here because 51.5 and -0.25 have exact binary forms.
  EXPECT_EQ(parsed->latitude, 51.5);
  EXPECT_EQ(parsed->longitude, -0.25);
  EXPECT_FALSE(parsed->height.has_value());
  // A line break from the sender must not reach a configuration section.
  EXPECT_EQ(parsed->reachable_on, "relay.example");
  EXPECT_EQ(parsed->port, 4242u);
  EXPECT_EQ(parsed->ifac_netname, "mesh");
  EXPECT_FALSE(parsed->ifac_netkey.has_value());
  // Keys of other types are read whatever the type.
  EXPECT_EQ(parsed->frequency, 868u);
  // Recomputes the hash independently: SHA-256 over the 32 hex characters of the transport id, not
  // its 16 raw bytes, followed directly by the name.
  const auto py = quonet_test::run_python_code(
      "import hashlib; print(hashlib.sha256(bytes(range(16, 32)).hex().encode() + b'Edge relay').hexdigest())");
  EXPECT_EQ(to_hex(parsed->discovery_hash), quonet_test::trimmed(py.out));
}

TEST(DiscoveryAnnounceData, RefusesShortOrDamagedEnvelopes) {
  const Bytes app_data = [] {
    const auto lines = oracle_lines("build\t1\t00\t-\t[" + common_pairs("KISSInterface") + "]\n");
    return *from_hex(lines.at(0));
  }();
  // Shows that the undamaged data is accepted, so the refusals below come from the damage and not
  // from a bad fixture.
  ASSERT_TRUE(unpack_discovery_announce(app_data, kSigner, 1).has_value());
  // 33 bytes are one flags byte plus a 32-byte stamp, which leaves no room for a map.
  for (std::size_t size : {0u, 1u, 33u}) {
    EXPECT_FALSE(unpack_discovery_announce(ByteView(app_data).first(size), kSigner, 0).has_value()) << size;
  }
  // 34 bytes: the shortest input that reaches the stamp check; a one-byte map
  // (an empty fixmap) is then refused.
  Bytes shortest = {0x00, 0x80};
  // The added bytes are zero, giving flags, map and a 32-byte all-zero stamp: 1 + 1 + 32 = 34.
  // Cost 0 accepts any stamp, so the refusal has to come from the empty map.
  shortest.resize(34);
  EXPECT_FALSE(unpack_discovery_announce(shortest, kSigner, 0).has_value());
  // Truncated maps and a flipped map byte (which breaks the stamp binding).
  Bytes flipped = app_data;
  // Byte 0 is the flags, so byte 5 lies inside the map.
  flipped[5] ^= 0x01;
  EXPECT_FALSE(unpack_discovery_announce(flipped, kSigner, 1).has_value());
  for (std::size_t cut : {10u, 40u}) {
    // Cuts bytes from the end of the map and puts the original 32-byte stamp back behind it. The
    // envelope keeps its layout, and with cost 0 the refusal must come from the incomplete map.
    Bytes truncated(app_data.begin(), app_data.end() - 32 - cut);
    truncated.insert(truncated.end(), app_data.end() - 32, app_data.end());
    EXPECT_FALSE(unpack_discovery_announce(truncated, kSigner, 0).has_value()) << cut;
  }
  // Encrypted data too short to hold a token.
  Bytes encrypted(60, 0x00);
  encrypted[0] = 0x02;
  const Identity net = network_identity();
  // The identity is supplied and the cost is 0, so neither a missing key nor a weak stamp explains
  // the refusal.
  EXPECT_FALSE(unpack_discovery_announce_data(encrypted, kSigner, 0, &net).has_value());
}

TEST(DiscoveryAnnounceData, PacksTheMapTheOracleReads) {
  struct Case {
    std::string_view label;
    AdvertisedInterface fields;
    std::string expected;  // the oracle's pairs, or empty when packing fails
  };
  AdvertisedInterface kiss;
  kiss.type = "KISSInterface";
  AdvertisedInterface tcp;
  tcp.type = "TCPServerInterface";
  // Line breaks are dropped first and the ends trimmed: this becomes " Edge relay " and then "Edge
  // relay", with the inner blank kept.
  tcp.name = " Edge\r\n relay ";
  tcp.latitude = 1.5;
  tcp.reachable_on = "host\n.example";
  tcp.port = 4242;
  // With this set, keys 7 and 8 are written even though the netkey is unset, which gives [8,
  // null]. The kiss case leaves it alone and has neither key.
  tcp.publish_ifac = true;
  tcp.ifac_netname = "mesh\n";
  // Each partial variant copies a complete interface and clears one field, so a packing failure
  // can be traced to that field.
  AdvertisedInterface tcp_no_port = tcp;
  tcp_no_port.port.reset();
  AdvertisedInterface tcp_no_host = tcp;
  tcp_no_host.reachable_on.reset();
  AdvertisedInterface vnode;
  vnode.type = "VNodeInterface";
  vnode.frequency = 868000000;
  vnode.bandwidth = 125000;
  vnode.spreading_factor = 8;
  vnode.coding_rate = 5;
  AdvertisedInterface vnode_partial = vnode;
  vnode_partial.coding_rate.reset();
  AdvertisedInterface i2p;
  i2p.type = "I2PInterface";
  i2p.reachable_on = "abc.b32.i2p";
  // An I2P interface may lack an address: key 2 is then left out of the map, whereas a TCP server
  // without one fails to pack.
  AdvertisedInterface i2p_unset;
  i2p_unset.type = "I2PInterface";
  const std::string id = "[254, \"101112131415161718191a1b1c1d1e1f\"]";
  // The oracle prints the map as a list of pairs, so comparing the text checks the key order as
  // well as the values.
  const Case cases[] = {
      {"kiss", kiss, "[[0, \"KISSInterface\"], [1, false], " + id + ", [255, null], [3, null], [4, null], [5, null]]"},
      {"tcp server", tcp,
       "[[0, \"TCPServerInterface\"], [1, false], " + id +
           ", [255, \"Edge relay\"], [3, 1.5], [4, null], [5, null], [2, \"host.example\"], [6, 4242], "
           "[7, \"mesh\"], [8, null]]"},
      {"tcp server without port", tcp_no_port, ""},
      {"tcp server without address", tcp_no_host, ""},
      {"vnode", vnode,
       "[[0, \"VNodeInterface\"], [1, false], " + id +
           ", [255, null], [3, null], [4, null], [5, null], [9, 868000000], [10, 125000], [11, 8], [12, 5]]"},
      {"vnode without coding rate", vnode_partial, ""},
      {"i2p", i2p,
       "[[0, \"I2PInterface\"], [1, false], " + id +
           ", [255, null], [3, null], [4, null], [5, null], [2, \"abc.b32.i2p\"]]"},
      {"i2p without address", i2p_unset,
       "[[0, \"I2PInterface\"], [1, false], " + id + ", [255, null], [3, null], [4, null], [5, null]]"},
  };
  std::ostringstream input;
  // Refused cases send no request, so reply numbers and case numbers drift apart. Here asked ends
  // up as 0, 1, 4, 6, 7, and the third reply belongs to case 4, "vnode".
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto packed = pack_discovery_announce_data(cases[i].fields, kTransportId, false);
    if (cases[i].expected.empty()) {
      EXPECT_FALSE(packed.has_value()) << cases[i].label;
      continue;
    }
    ASSERT_TRUE(packed.has_value()) << cases[i].label;
    if (cases[i].label == "kiss") {
      // A one-byte MessagePack map header: 0x80 plus 7 entries. The packed result is the bare map,
      // without flags or stamp.
      EXPECT_EQ((*packed)[0], 0x87);
    }
    input << "map\t" << to_hex(*packed) << "\n";
    asked.push_back(i);
  }
  const auto lines = oracle_lines(input.str());
  ASSERT_EQ(lines.size(), asked.size());
  for (std::size_t n = 0; n < asked.size(); ++n) EXPECT_EQ(lines[n], cases[asked[n]].expected) << cases[asked[n]].label;
}

// The writers' full setting (cost 16, 20 rounds), plain and encrypted, read
// back both by the oracle and here.
TEST(DiscoveryAnnounceData, BuiltEnvelopesOpenInTheOracle) {
  const Identity net = network_identity();
  AdvertisedInterface fields;
  fields.type = "BackboneInterface";
  fields.name = "Backbone";
  fields.reachable_on = "10.0.0.1";
  fields.port = 4965;
  SeededRandom random(2024);
  std::ostringstream input;
  std::vector<Bytes> built;
  // The cast gives both list elements the same pointer type, which the braced list needs for
  // deduction.
  for (const Identity* recipient : {static_cast<const Identity*>(nullptr), &net}) {
    auto app_data = build_discovery_announce_data(fields, kTransportId, true, recipient, random);
    ASSERT_TRUE(app_data.has_value());
    EXPECT_EQ((*app_data)[0], recipient ? 0x02 : 0x00);
    const auto parsed = unpack_discovery_announce_data(*app_data, kSigner, DISCOVERY_REQUIRED_STAMP_COST, recipient);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, "Backbone");
    // One below the writers' cost of 16, because generation at a cost promises a value of at least
    // cost - 1.
    EXPECT_GE(parsed->stamp_value, 15u);
    const std::string priv = recipient ? to_hex(*get_private_key(net)) : "-";
    input << "open\t" << priv << "\t" << to_hex(*app_data) << "\n";
    built.push_back(*app_data);
  }
  const auto lines = oracle_lines(input.str());
  ASSERT_EQ(lines.size(), 2u);
  const std::string map =
      "[[0, \"BackboneInterface\"], [1, true], [254, \"101112131415161718191a1b1c1d1e1f\"], [255, \"Backbone\"], "
      "[3, null], [4, null], [5, null], [2, \"10.0.0.1\"], [6, 4965]]";
  for (const auto& line : lines) {
    EXPECT_NE(line.find("\"map\": " + map), std::string::npos) << line;
    const auto at = line.find("\"value\": ");
    ASSERT_NE(at, std::string::npos);
    // 9 is the length of the text "value": with its quotes, colon and blank; stoi then reads
    // digits up to the first other character.
    EXPECT_GE(std::stoi(line.substr(at + 9)), 15) << line;
  }
}

TEST(DiscoveryAnnounceData, TextCleaning) {
  struct Case {
    std::string_view input;
    std::string_view cleaned;
  };
  // Line breaks go wherever they stand, while blanks and tabs go at the ends.
  const Case cases[] = {
      {"", ""},
      {"  host\r\n.example\t", "host.example"},
      {"\n\r", ""},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_discovery_text(c.input), c.cleaned) << c.input;

  struct NameCase {
    std::string_view input;
    std::optional<std::string_view> name;
  };
  // Non-ASCII letters are dropped, then the ends are trimmed by different rules: a leading "("
  // goes, but a closing ")" stays while "!" goes. If nothing is left the result is nullopt, which
  // the announce reader replaces with its "Discovered" name.
  const NameCase names[] = {
      {"Plain", "Plain"},
      {"\t\t-", std::nullopt},
      {"\u00e9\u00e8", std::nullopt},
      {"", std::nullopt},
      {"--alpha  beta)!!", "alpha beta)"},
      {"a         b", "a  b"},  // nine blanks: 5 -> 1, then 3 -> 1, then 2 -> 1
      {"a    b", "a b"},        // four blanks: 3 -> 1 leaves two, then 2 -> 1
      {"(x) caf\u00e9 (y)", "x) caf (y)"},
      {"node-7!", "node-7"},
  };
  for (const auto& c : names) {
    const auto got = sanitize_discovered_name(c.input);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.input;
    if (got) {
      EXPECT_EQ(*got, *c.name) << c.input;
    }
  }
}

TEST(DiscoveryAnnounceData, OptionalValueReaders) {
  struct Case {
    std::string_view label;
    Bytes input;
    bool ok;
    bool present;
  };
  // ok tells whether the value was read at all, present whether it was something other than nil. A
  // str32 header is refused even though its text is complete.
  const Case str_cases[] = {
      {"nil", {0xc0}, true, false},
      {"fixstr", {0xa1, 'a'}, true, true},
      {"str8", {0xd9, 0x01, 'a'}, true, true},
      {"str16", {0xda, 0x00, 0x01, 'a'}, true, true},
      {"str32", {0xdb, 0x00, 0x00, 0x00, 0x01, 'a'}, false, false},
      {"bad utf-8", {0xa1, 0xff}, false, false},
      {"integer", {0x01}, false, false},
      {"truncated", {0xa2, 'a'}, false, false},
  };
  for (const auto& c : str_cases) {
    std::size_t cursor = 0;
    const auto v = read_optional_str(c.input, cursor);
    ASSERT_EQ(v.has_value(), c.ok) << c.label;
    // On success the cursor stands just past the value; on failure it must not have moved.
    EXPECT_EQ(cursor, c.ok ? c.input.size() : 0u) << c.label;
    if (v) {
      EXPECT_EQ(v->has_value(), c.present) << c.label;
    }
  }
  // Both encodings hold 1.5, which is exact in 32 and 64 bits, so one expected value serves the
  // whole table. An integer is not converted to a float.
  const Case float_cases[] = {
      {"nil", {0xc0}, true, false},
      {"float32", {0xca, 0x3f, 0xc0, 0x00, 0x00}, true, true},
      {"float64", {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, true, true},
      {"integer", {0x01}, false, false},
      {"truncated", {0xcb, 0x3f}, false, false},
  };
  for (const auto& c : float_cases) {
    std::size_t cursor = 0;
    const auto v = read_optional_float(c.input, cursor);
    ASSERT_EQ(v.has_value(), c.ok) << c.label;
    // The outer optional says the read succeeded, the inner one that the value was not nil, so nil
    // skips the comparison.
    if (v && *v) {
      EXPECT_EQ(**v, 1.5) << c.label;
    }
  }
}

}  // namespace
}  // namespace quonet_core::discovery
