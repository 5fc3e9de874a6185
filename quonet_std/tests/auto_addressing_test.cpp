/*
 * Tests how the auto interface derives multicast addresses, discovery tokens, peer names and
 * packets, and how it reads its settings. The derivations are compared with a Python script: each
 * test builds one batch of request lines, runs the script once and matches answers to cases by
 * index. Fixed expected texts stand beside these comparisons, so an error shared by both sides
 * would still show. Random cases use fixed seeds and repeat identically on every run.
 */
#include "quonet_std/interfaces/auto/addressing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <sstream>

#include "support/run_program.h"

namespace {

using namespace quonet_std::interfaces::auto_;
using quonet_core::as_bytes;
using quonet_core::to_hex;

Ipv6Address parse_v6(const char* text) {
  Ipv6Address a{};
  // Writes the 16 address bytes in network order; a malformed literal fails the test and names the
  // text.
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

// One oracle run for many requests; answers come back line by line.
std::vector<std::string> ask_oracle(const std::string& requests) {
  const auto result = quonet_std_test::run_python_script("auto_oracle.py", {}, requests);
  // Not fatal here: a failed script also shows up as a wrong answer count, which the callers
  // assert before indexing.
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AutoAddressing, GroupAddressesAgreeWithHashlib) {
  struct Case {
    std::string group;
    std::string scope;
    MulticastAddressType type;
  };
  // Covers mixed case, an empty group and scope words outside the known set, such as
  // "organization" with a z, which falls back to the link digit.
  std::vector<Case> cases = {
      {"abc", "link", MulticastAddressType::Temporary},       {"abc", "site", MulticastAddressType::Permanent},
      {"varimesh", "link", MulticastAddressType::Temporary},  {"", "global", MulticastAddressType::Temporary},
      {"g", "Organisation", MulticastAddressType::Permanent}, {"g", "organization", MulticastAddressType::Permanent},
      {"g", "ADMIN", MulticastAddressType::Temporary},        {"g", "link-local", MulticastAddressType::Temporary},
  };
  std::mt19937_64 rng(7);
  const std::vector<std::string> scopes = {"link", "admin", "site", "organisation", "global", "Site", "x", ""};
  for (int i = 0; i < 60; ++i) {
    // Lengths run from 0 to 23 and the characters from 0x20 to 0x7E, so spaces and empty groups
    // occur as well.
    std::string group(rng() % 24, '\0');
    for (char& c : group) c = static_cast<char>(0x20 + rng() % 95);
    cases.push_back({group, scopes[rng() % scopes.size()],
                     rng() % 2 ? MulticastAddressType::Temporary : MulticastAddressType::Permanent});
  }
  std::string requests;
  for (const Case& c : cases) {
    // Fields are split by spaces, so texts travel as hex, and an empty one becomes "-" to keep its
    // place in the line.
    requests += fmt::format("group {} {} {}\n", c.group.empty() ? "-" : hex_of(c.group),
                            c.type == MulticastAddressType::Temporary ? 1 : 0, c.scope.empty() ? "-" : hex_of(c.scope));
  }
  const auto answers = ask_oracle(requests);
  // Fatal on mismatch, because the loop below indexes the answers by case.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto address = derive_multicast_address(c.group, c.scope, c.type);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(ipv6_text(*address), answers[i]) << "group '" << c.group << "' scope '" << c.scope << "'";
  }
  // The same group under another type and scope changes only the first group: ff12 is temporary
  // with digit 2, ff05 permanent with digit 5. The remaining groups come from the group name
  // alone.
  EXPECT_EQ(ipv6_text(*derive_multicast_address("abc", "link", MulticastAddressType::Temporary)),
            "ff12:0:16bf:8f01:cfea:4141:40de:5dae");
  EXPECT_EQ(ipv6_text(*derive_multicast_address("abc", "site", MulticastAddressType::Permanent)),
            "ff05:0:16bf:8f01:cfea:4141:40de:5dae");
  EXPECT_EQ(ipv6_text(*derive_multicast_address("", "global", MulticastAddressType::Temporary)).substr(0, 5), "ff1e:");
}

TEST(AutoAddressing, ScopeDigitsMatchWholeWordsOnly) {
  // Case is ignored but the word must match whole: " site" with its leading space and "link-local"
  // both get the default '2'.
  const std::vector<std::pair<std::string, char>> table = {
      {"link", '2'},         {"LINK", '2'},       {"admin", '4'}, {"Site", '5'}, {"organisation", '8'}, {"global", 'e'},
      {"organization", '2'}, {"link-local", '2'}, {" site", '2'}, {"", '2'},     {"GLOBAL", 'e'},
  };
  for (const auto& [scope, digit] : table) EXPECT_EQ(multicast_scope_digit(scope), digit) << scope;
}

TEST(AutoAddressing, TokensAgreeWithIpaddressAndHashlib) {
  std::vector<Ipv6Address> addresses = {
      parse_v6("fe80:0:0:1::1"),       // the longest zero run, not the first
      parse_v6("fe80::1:0:0:1:1"),     // two equal runs: the first is compressed
      parse_v6("fe80:1:2:3:4:5:6:7"),  // no run
      parse_v6("fe80:0:1:2:3:4:5:6"),  // a single zero group stays written
      parse_v6("fe80::1c2b:3aff:fe4d:5e6f"),
      parse_v6("fe80::"),
  };
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    Ipv6Address a{};
    a[0] = 0xFE;
    // Keeps the top two bits at 10 and varies the lower six, giving 0x80 to 0xBF, so each address
    // stays within fe80::/10.
    a[1] = static_cast<std::uint8_t>(0x80 | (rng() % 0x40));
    // Zero groups are frequent so that runs of every length and place occur.
    for (std::size_t g = 1; g < 8; ++g) {
      const auto value = rng() % 3 == 0 ? 0 : rng() % 0x10000;
      // High byte first, as the groups lie in the address.
      a[2 * g] = static_cast<std::uint8_t>(value >> 8);
      a[2 * g + 1] = static_cast<std::uint8_t>(value);
    }
    addresses.push_back(a);
  }
  const std::vector<std::string> groups = {"varimesh", "abc", "group with spaces"};
  std::string requests;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The address goes over as raw bytes, so the script has to form its own text, and the answer
    // checks both the text and the token hashed from it.
    requests += fmt::format("token {} {}\n", hex_of(groups[i % groups.size()]), to_hex(addresses[i]));
  }
  const auto answers = ask_oracle(requests);
  ASSERT_EQ(answers.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& group = groups[i % groups.size()];
    const std::string text = ipv6_text(addresses[i]);
    const auto token = discovery_token(as_bytes(group), as_bytes(text));
    EXPECT_EQ(text + " " + to_hex(token), answers[i]);
    EXPECT_TRUE(check_discovery_token(token, group, text));
  }
  // Pins the compression rule without the script: the two-group run at the end wins over the
  // shorter written zeros, and a tie goes to the first run.
  EXPECT_EQ(ipv6_text(addresses[0]), "fe80:0:0:1::1");
  EXPECT_EQ(ipv6_text(addresses[1]), "fe80::1:0:0:1:1");
}

TEST(AutoAddressing, TokenCheckNeedsExactLengthAndText) {
  const auto token = discovery_token(as_bytes("abc"), as_bytes("fe80::1"));
  EXPECT_TRUE(check_discovery_token(token, "abc", "fe80::1"));
  // Same address, other text: the token binds the canonical text only.
  EXPECT_FALSE(check_discovery_token(token, "abc", "fe80:0:0:0:0:0:0:1"));
  EXPECT_FALSE(check_discovery_token(token, "abd", "fe80::1"));
  // A correct token with one byte appended, 33 in all, must fail although its first 32 bytes
  // match.
  std::vector<std::uint8_t> longer(token.begin(), token.end());
  longer.push_back(0);
  EXPECT_FALSE(check_discovery_token(longer, "abc", "fe80::1"));
  EXPECT_FALSE(check_discovery_token(quonet_core::ByteView(token).first(31), "abc", "fe80::1"));
  // Whatever the content: every 31- and 33-byte prefix/extension fails.
  for (std::uint8_t fill = 0; fill < 4; ++fill) {
    std::vector<std::uint8_t> t31(31, fill), t33(33, fill);
    EXPECT_FALSE(check_discovery_token(t31, "abc", "fe80::1"));
    EXPECT_FALSE(check_discovery_token(t33, "abc", "fe80::1"));
  }
}

TEST(AutoAddressing, PeerNamesAndGroupTagsAgreeWithHashlib) {
  struct Case {
    std::string nic;
    const char* address;
    std::uint16_t port;
    std::uint16_t own;
    std::string group;
  };
  // The first two cases differ only in the port, once equal to the own port and once not;
  // "Varimesh" differs from the default group in case alone.
  const std::vector<Case> cases = {
      {"eth0", "fe80::1c2b:3aff:4d5e:6f70", 42671, 42671, "varimesh"},
      {"eth0", "fe80::1c2b:3aff:4d5e:6f70", 42672, 42671, "varimesh"},
      {"wlan0", "fe80::1", 42671, 42671, "abc"},
      {"qa0", "fe80::a:b:c:d", 1, 42671, "Varimesh"},
      {"qa1", "fe80::ff:0:ff00", 9, 9, "x y"},
  };
  std::string requests;
  for (const Case& c : cases) {
    requests +=
        fmt::format("name {} {} {} {} {}\n", c.nic, to_hex(parse_v6(c.address)), c.port, c.own, hex_of(c.group));
  }
  const auto answers = ask_oracle(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto tag = group_tag(c.group);
    // A group without a tag is written as "-", matching the script's answer line.
    EXPECT_EQ(auto_peer_name(c.nic, parse_v6(c.address), c.port, c.own, tag) + " " + tag.value_or("-"), answers[i]);
  }
  // The name carries the last four address bytes, 4d5e6f70, and here the peer's port, which
  // differs from the own port 42671.
  EXPECT_EQ(auto_peer_name("eth0", parse_v6("fe80::1c2b:3aff:4d5e:6f70"), 42672, 42671, std::nullopt),
            "auto/eth0/4d5e6f70:42672");
}

TEST(AutoAddressing, DiscoveryPacketLayoutAndShortForms) {
  DiscoveryToken token{};
  // Bytes 1 to 32, all distinct, so a shifted or truncated token would be noticed.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i + 1);
  const InstanceNonce nonce = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  const auto packet = build_discovery_packet(token, nonce, 42672);
  // After the 32 token bytes come the 8 nonce bytes and the port, high byte first: 42672 is
  // 0xA6B0.
  EXPECT_EQ(to_hex(quonet_core::ByteView(packet).subspan(32)), "a0a1a2a3a4a5a6a7a6b0");

  std::vector<std::uint8_t> long_packet(packet.begin(), packet.end());
  // Padding past the 42 packet bytes shows that trailing data is ignored.
  long_packet.resize(64, 0xEE);
  struct Case {
    std::size_t length;
    bool valid;
    bool has_nonce;
    bool has_port;
  };
  // The lengths sit on both sides of each boundary: the token needs 32 bytes, the nonce 40 and the
  // port 42. A partly received field counts as absent, so 39 bytes still parse, without a nonce.
  for (const Case& c : {Case{0, false, false, false}, Case{31, false, false, false}, Case{32, true, false, false},
                        Case{39, true, false, false}, Case{40, true, true, false}, Case{41, true, true, false},
                        Case{42, true, true, true}, Case{64, true, true, true}}) {
    const auto parsed = parse_discovery_packet(quonet_core::ByteView(long_packet).first(c.length));
    ASSERT_EQ(parsed.has_value(), c.valid) << c.length;
    // The short lengths rightly give no packet, so there are no fields to compare.
    if (!parsed) continue;
    EXPECT_EQ(to_hex(parsed->token), to_hex(token)) << c.length;
    EXPECT_EQ(parsed->nonce.has_value(), c.has_nonce) << c.length;
    if (parsed->nonce) {
      EXPECT_EQ(*parsed->nonce, nonce);
    }
    EXPECT_EQ(parsed->data_port.has_value(), c.has_port) << c.length;
    if (parsed->data_port) {
      EXPECT_EQ(*parsed->data_port, 42672);
    }
  }
}

TEST(AutoAddressing, SettingsTextsAsTheBuilderReadsThem) {
  // Entries are trimmed but empty ones are kept, so an empty text yields one empty name, and the
  // case of names is preserved.
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"eth0, wlan0", {"eth0", "wlan0"}},
      {"", {""}},
      {"eth0,,wlan0 ", {"eth0", "", "wlan0"}},
      {"\teth0\xC2\xA0", {"eth0"}},  // a no-break space is white space too
      {"Eth0", {"Eth0"}},
  };
  for (const auto& [text, expected] : lists) EXPECT_EQ(split_device_list(text), expected) << text;

  // Surrounding spaces and letter case do not matter, but the word must be complete: "perm" is
  // refused below.
  EXPECT_EQ(parse_multicast_address_type("auto", " Permanent "), MulticastAddressType::Permanent);
  EXPECT_EQ(parse_multicast_address_type("auto", "TEMPORARY"), MulticastAddressType::Temporary);
  EXPECT_EQ(parse_multicast_address_type("Auto LAN", "perm").error(),
            "interface 'Auto LAN': unknown multicast_address_type 'perm' (expected 'temporary' or 'permanent')");
  EXPECT_EQ(debug_name(MulticastAddressType::Temporary), "Temporary");
  EXPECT_EQ(debug_name(MulticastAddressType::Permanent), "Permanent");

  // 65534 is the highest port accepted; 65535 is refused with a message naming both the interface
  // and the setting.
  EXPECT_TRUE(check_discovery_port("Auto LAN", 65534).has_value());
  const auto refused = check_discovery_port("Auto LAN", 65535);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("interface 'Auto LAN'"), std::string::npos);
  EXPECT_NE(refused.error().find("discovery_port"), std::string::npos);

  const AutoInterfaceSettings defaults;
  EXPECT_EQ(defaults.group_id, "varimesh");
  EXPECT_EQ(defaults.discovery_port, 29716);
  EXPECT_EQ(defaults.data_port, 42671);
  EXPECT_FALSE(defaults.ifac.has_value());
  // The default group yields no tag, so peer names carry one only for other groups.
  EXPECT_FALSE(group_tag(defaults.group_id).has_value());
}

}  // namespace
