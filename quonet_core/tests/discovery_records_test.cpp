/*
 * Tests the stored form of discovered interfaces: packing and unpacking records, turning an
 * announce into a record with a configuration section, and deciding when a record has expired. A
 * Python oracle reads the maps packed here and writes maps for the reader here, one request and
 * one reply per line. The record and announce builders supply complete values, and each test
 * changes just the fields it is about. Expiry takes the current time as an argument, so no test
 * depends on the clock.
 */
#include "quonet_core/discovery/records.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/bytes.h"
#include "support/python.h"

namespace quonet_core::discovery {
namespace {

// A read request carries hex and gets the map back as text; a write request carries a Python dict
// and gets hex back. The exit status check does not stop the test, so callers check the number of
// lines before indexing.
std::vector<std::string> record_oracle(const std::string& input) {
  const auto py = quonet_test::run_python("discovered_record_oracle.py", {}, input);
  EXPECT_EQ(py.status, 0) << py.out;
  std::vector<std::string> lines;
  std::istringstream in(py.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Leaves the optional fields, such as position, address and port, unset. The times end in .5 and
// .25, which are exact in binary, so they survive packing and comparison unchanged.
DiscoveredInterface minimal_record() {
  DiscoveredInterface r;
  r.type = "KISSInterface";
  r.transport = true;
  r.name = "Radio";
  r.received = 1800000000.5;
  r.stamp.fill(0x5c);
  r.value = 17;
  r.transport_id = std::string(32, 'a');
  r.network_id = std::string(32, 'b');
  r.hops = 3;
  r.discovery_hash.fill(0xd1);
  r.discovered = 1799990000.25;
  r.last_heard = 1800000000.5;
  r.heard_count = 4;
  return r;
}

TEST(DiscoveryRecords, PackedRecordsReadInTheOracleAndBack) {
  const DiscoveredInterface minimal = minimal_record();
  DiscoveredInterface tcp_record = minimal_record();
  tcp_record.type = "TCPServerInterface";
  tcp_record.latitude = 51.5;
  tcp_record.reachable_on = "host.example";
  tcp_record.port = 4242;

  const Bytes packed_minimal = pack_discovered_interface(minimal);
  const Bytes packed_tcp = pack_discovered_interface(tcp_record);
  // A map16 header: de followed by the entry count. The minimal record has 0x0010 = 16 entries,
  // one more than a one-byte map header can count, and the address and port bring the other to
  // 0x0012 = 18.
  EXPECT_EQ(to_hex(ByteView(packed_minimal).first(3)), "de0010");
  EXPECT_EQ(to_hex(ByteView(packed_tcp).first(3)), "de0012");
  // tcp_record is not const, so its pointer is cast to match the type of &minimal in the braced
  // list.
  for (const DiscoveredInterface* r : {&minimal, static_cast<const DiscoveredInterface*>(&tcp_record)}) {
    const auto back = unpack_discovered_interface(pack_discovered_interface(*r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *r);
  }

  const auto lines = record_oracle("read\t" + to_hex(packed_minimal) + "\nread\t" + to_hex(packed_tcp) + "\n");
  ASSERT_EQ(lines.size(), 2u);
  // The expected text is split where the optional entries belong, between hops and discovery_hash.
  // An unset latitude, longitude or height is still written as null, while an unset address or
  // port is left out.
  const std::string head =
      "[[\"type\", \"KISSInterface\"], [\"transport\", true], [\"name\", \"Radio\"], [\"received\", 1800000000.5], "
      "[\"stamp\", \"" +
      to_hex(Bytes(32, 0x5c)) + "\"], [\"value\", 17], [\"transport_id\", \"" + std::string(32, 'a') +
      "\"], [\"network_id\", \"" + std::string(32, 'b') + "\"], [\"hops\", 3], ";
  const std::string tail = "[\"discovery_hash\", \"" + to_hex(Bytes(32, 0xd1)) +
                           "\"], [\"discovered\", 1799990000.25], [\"last_heard\", 1800000000.5], "
                           "[\"heard_count\", 4]]";
  EXPECT_EQ(lines[0], head + "[\"latitude\", null], [\"longitude\", null], [\"height\", null], " + tail);
  std::string tcp_head = head;
  // 13 is the length of "KISSInterface".
  tcp_head.replace(tcp_head.find("KISSInterface"), 13, "TCPServerInterface");
  EXPECT_EQ(lines[1], tcp_head +
                          "[\"latitude\", 51.5], [\"longitude\", null], [\"height\", null], "
                          "[\"reachable_on\", \"host.example\"], [\"port\", 4242], " +
                          tail);
}

TEST(DiscoveryRecords, ReadsMapsTheOracleWrites) {
  // Cases append to this text to change it: in a Python dict literal a repeated key takes the last
  // value, so adding 'stamp': bytes(31) overrides the valid stamp.
  const std::string required =
      "'received': 1800000000.0, 'type': 'I2PInterface', 'transport': False, 'name': 'n', 'stamp': bytes(32), "
      "'value': 15, 'transport_id': 'aa', 'network_id': 'bb', 'discovery_hash': bytes(range(32))";
  struct Case {
    std::string_view label;
    std::string dict;
    bool ok;
  };
  // The "without network_id" case cuts the text at that key, which also removes discovery_hash
  // behind it, so that one is added again and a single key is missing. A nil address is refused
  // here although a nil latitude can be read: an unset address has to be absent.
  const Case cases[] = {
      {"required keys only", "{" + required + "}", true},
      {"value wider than 32 bits", "{" + required + ", 'value': 2**32 + 5, 'hops': 2**32 + 7}", true},
      {"unknown keys skipped", "{'extra': {'deep': [1, {'x': None}]}, " + required + ", 'more': b'z'}", true},
      {"stamp of 31 bytes", "{" + required + ", 'stamp': bytes(31)}", false},
      {"transport as integer", "{" + required + ", 'transport': 1}", false},
      {"without network_id",
       "{" + required.substr(0, required.find(", 'network_id'")) + ", 'discovery_hash': bytes(range(32))}", false},
      {"nil optional text", "{" + required + ", 'reachable_on': None}", false},
      {"time as integer", "{" + required + ", 'last_heard': 5}", false},
      {"negative counter", "{" + required + ", 'port': -1}", false},
      {"integer key", "{" + required + ", 1: 2}", false},
      {"empty map", "{}", false},
  };
  std::ostringstream input;
  for (const auto& c : cases) input << "write\t" << c.dict << "\n";
  const auto lines = record_oracle(input.str());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = unpack_discovered_interface(*from_hex(lines[i]));
    ASSERT_EQ(r.has_value(), cases[i].ok) << cases[i].label;
  }
  const auto plain = unpack_discovered_interface(*from_hex(lines[0]));
  // Missing counters read as 0, and missing discovered and last_heard times take the received
  // time.
  EXPECT_EQ(plain->hops, 0u);
  EXPECT_EQ(plain->heard_count, 0u);
  EXPECT_EQ(plain->discovered, 1800000000.0);
  EXPECT_EQ(plain->last_heard, 1800000000.0);
  EXPECT_FALSE(plain->latitude.has_value());
  EXPECT_EQ(plain->discovery_hash[31], 31);
  const auto wide = unpack_discovered_interface(*from_hex(lines[1]));
  // Wider integers keep their low 32 bits: 2**32 + 5 becomes 5 and 2**32 + 7 becomes 7.
  EXPECT_EQ(wide->value, 5u);
  EXPECT_EQ(wide->hops, 7u);
}

TEST(DiscoveryRecords, RefusesTruncatedAndOddHeaders) {
  const Bytes packed = pack_discovered_interface(minimal_record());
  // Samples every seventh prefix from the empty one up; the full length is excluded because it
  // would be accepted.
  for (std::size_t size = 0; size < packed.size(); size += 7) {
    EXPECT_FALSE(unpack_discovered_interface(ByteView(packed).first(size)).has_value()) << size;
  }
  // 0x90 is an empty array, not a map. The 0xdf header below announces 4294967295 entries with
  // none following, so the reader has to fail on the missing data.
  EXPECT_FALSE(unpack_discovered_interface(Bytes{0x90}).has_value());
  EXPECT_FALSE(unpack_discovered_interface(Bytes{0xdf, 0xff, 0xff, 0xff, 0xff}).has_value());
}

DiscoveryAnnounceData announce_of(std::string type) {
  DiscoveryAnnounceData a;
  a.type = std::move(type);
  a.name = "Mesh gate";
  // The leading 01 and trailing 0f check that the hex text keeps the zero in front of small bytes.
  a.transport_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0x0f};
  a.identity_hash.fill(0xee);
  a.stamp.fill(0x11);
  a.stamp_value = 16;
  a.discovery_hash.fill(0x22);
  return a;
}

TEST(DiscoveryRecords, ConfigurationSections) {
  // Starts with the line break because the sections carry none at their end; each further line
  // brings its own.
  const std::string tid = "\n  transport_identity = 0123456789abcdef000000000000000f";
  DiscoveryAnnounceData vnode = announce_of("VNodeInterface");
  vnode.frequency = 868000000;
  vnode.bandwidth = 125000;
  vnode.spreading_factor = 8;
  vnode.coding_rate = 5;
  DiscoveryAnnounceData tcp = announce_of("TCPServerInterface");
  tcp.reachable_on = "relay.example";
  tcp.port = 4242;
  tcp.ifac_netname = "mesh";
  DiscoveryAnnounceData i2p = announce_of("I2PInterface");
  i2p.reachable_on = "abc.b32.i2p";
  i2p.ifac_netkey = "secret";
  DiscoveryAnnounceData vnode_partial = vnode;
  vnode_partial.bandwidth.reset();
  struct Case {
    std::string_view label;
    DiscoveryAnnounceData announce;
    std::optional<std::string> config;
  };
  // A TCP server is written as a BackboneInterface with remote and target_port, while a VNode
  // keeps its type and gets empty port and txpower lines to fill in. The network_name and
  // passphrase lines appear when the announce has those values. Without a needed field, or for a
  // KISS interface, there is no section at all.
  const Case cases[] = {
      {"vnode", vnode,
       "[[Mesh gate]]\n  type = VNodeInterface\n  enabled = yes\n  port = \n  frequency = 868000000\n"
       "  bandwidth = 125000\n  spreadingfactor = 8\n  codingrate = 5\n  txpower = "},
      {"tcp server", tcp,
       "[[Mesh gate]]\n  type = BackboneInterface\n  enabled = yes\n  remote = relay.example\n  target_port = 4242" +
           tid + "\n  network_name = mesh"},
      {"i2p", i2p,
       "[[Mesh gate]]\n  type = I2PInterface\n  enabled = yes\n  peers = abc.b32.i2p" + tid +
           "\n  passphrase = secret"},
      {"i2p without address", announce_of("I2PInterface"), std::nullopt},
      {"vnode without bandwidth", vnode_partial, std::nullopt},
      {"kiss", announce_of("KISSInterface"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The record is still filled in when no section can be made. Of the arguments, 2 comes back as
    // hops and 90.0 as the discovered time; the value of 16 comes from the announce's stamp_value.
    const auto r = discovered_config_entry(c.announce, 2, 0, 100.0, 90.0, 100.0);
    EXPECT_EQ(r.config_entry, c.config) << c.label;
    EXPECT_EQ(r.transport_id, "0123456789abcdef000000000000000f");
    EXPECT_EQ(r.network_id, std::string(32, 'e'));
    EXPECT_EQ(r.hops, 2u);
    EXPECT_EQ(r.value, 16u);
    EXPECT_EQ(r.discovered, 90.0);
    const auto back = unpack_discovered_interface(pack_discovered_interface(r));
    ASSERT_TRUE(back.has_value()) << c.label;
    EXPECT_EQ(*back, r) << c.label;
  }
}

TEST(DiscoveryRecords, Expiry) {
  struct Case {
    std::string_view type;
    double last_heard;
    double received;
    double now;
    bool expired;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double week = 604800.0;
  const double century = 100 * 365.25 * 86400.0;
  // The limit is strict: a record aged exactly one week stays, half a second more expires it.
  // Client and UDP types expire even at age zero. In the first skew case last_heard is 59 seconds
  // ahead of now and is kept; counting from received would give a week and one second, and expire
  // it. In the second the age is a week plus 940 seconds. An infinite time on both sides expires,
  // unlike a finite one far ahead.
  const Case cases[] = {
      {"BackboneInterface", 1000.0, 1000.0, 1000.0 + week, false},
      {"BackboneInterface", 1000.0, 1000.0, 1000.0 + week + 0.5, true},
      {"I2PInterface", 1000.0, 1000.0, 1000.0, false},
      {"TCPClientInterface", 1000.0, 1000.0, 1000.0, true},
      {"UDPInterface", 1000.0, 1000.0, 1000.0, true},
      {"KISSInterface", nan, 1000.0, 1000.0, true},
      // A last-heard time far ahead counts from the receive time, so the
      // record still goes a week after it was received.
      {"KISSInterface", inf, 1000.0, 1000.0 + week, false},
      {"KISSInterface", inf, 1000.0, 1000.0 + week + 0.5, true},
      {"KISSInterface", 1000.0 + century, 1000.0, 1000.0 + week, false},
      {"KISSInterface", 1000.0 + century, 1000.0, 1000.0 + week + 0.5, true},
      // Within the skew the stored time stands.
      {"KISSInterface", 1000.0 + week + 60.0, 1000.0, 1000.0 + week + 1.0, false},
      {"KISSInterface", 1000.0 + week + 60.0, 1000.0, 2000.0 + 2 * week, true},
      // Both ahead: the clock stepped back, and the record counts as heard now.
      {"KISSInterface", 1000.0 + century, 900.0 + century, 1000.0, false},
      {"KISSInterface", inf, inf, 1000.0, true},
      {"KISSInterface", inf, nan, 1000.0, true},
  };
  for (const auto& c : cases) {
    DiscoveredInterface r = minimal_record();
    r.type = c.type;
    r.last_heard = c.last_heard;
    r.received = c.received;
    EXPECT_EQ(discovered_interface_expired(r, c.now), c.expired)
        << c.type << " last_heard=" << c.last_heard << " received=" << c.received << " now=" << c.now;
  }
}

}  // namespace
}  // namespace quonet_core::discovery
