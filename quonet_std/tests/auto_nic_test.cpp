/*
 * Checks how network interfaces are picked from a list of addresses: which ones pass, which of
 * several addresses is kept, and what is logged about the rest. The selection tests feed
 * select_nics a made-up list and an index lookup of their own, so their outcome does not depend on
 * the machine. The last test scans the real system and checks only what must hold on any host.
 * Tests that read log lines create their RecordCapture before the call that writes them.
 */
#include "quonet_std/interfaces/auto/nic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::auto_;

// The true flag marks an IPv6 entry. inet_pton returns 1 only for a text it could parse, so a
// mistyped address fails the test and is shown in the message.
InterfaceAddressEntry v6(std::string name, const char* text) {
  InterfaceAddressEntry e{std::move(name), true, {}};
  EXPECT_EQ(inet_pton(AF_INET6, text, e.address.data()), 1) << text;
  return e;
}

// Writes only 4 address bytes, the size of an IPv4 address; the false flag is what tells the two
// kinds apart.
InterfaceAddressEntry v4(std::string name, const char* text) {
  InterfaceAddressEntry e{std::move(name), false, {}};
  EXPECT_EQ(inet_pton(AF_INET, text, e.address.data()), 1) << text;
  return e;
}

// A host of the kinds of NICs the rules tell apart, in the system's order.
std::vector<InterfaceAddressEntry> fake_host() {
  return {
      v4("lo", "127.0.0.1"),     v4("eth0", "192.0.2.5"),   v6("lo", "::1"),
      v6("eth0", "2001:db8::5"), v6("eth0", "fe80::e1"),    v6("eth0", "fe80::e2"),
      v6("wlan0", "fe80::a1"),   v6("docker0", "fe80::d0"), v6("veth12ab", "fe80::ee"),
      v6("br-5f3c", "fe80::bb"), v6("br0", "fe80::b0"),     v6("bridge0", "fe80::b1"),
      v6("site0", "fec0::1"),    v6("odd0", "febf::1"),     v6("noindex0", "fe80::99"),
  };
}

// A name missing from the map, such as noindex0, gets 0, which stands for no index, as with
// if_nametoindex.
std::uint32_t fake_index(const std::string& name) {
  static const std::map<std::string, std::uint32_t> indexes = {
      {"eth0", 2}, {"wlan0", 3},   {"docker0", 4}, {"veth12ab", 5}, {"br-5f3c", 6},
      {"br0", 7},  {"bridge0", 8}, {"site0", 9},   {"odd0", 10},
  };
  const auto it = indexes.find(name);
  return it == indexes.end() ? 0 : it->second;
}

// Keeps the order of the input, so the comparisons below check the order of selection as well as
// the names.
std::vector<std::string> names_of(const std::vector<NicAddress>& nics) {
  std::vector<std::string> out;
  for (const auto& n : nics) out.push_back(n.name);
  return out;
}

TEST(AutoNicScan, SelectionRulesOverAFakeHost) {
  struct Case {
    std::optional<std::string> devices;
    std::optional<std::string> ignored;
    std::vector<std::string> expected;
  };
  // An absent device list allows any name, an empty one allows none, and ETH0 shows that case
  // counts. noindex0 has a link-local address but no index, so no expected list holds it.
  const std::vector<Case> cases = {
      // febf::1 lies in fe80::/10, fec0::1 does not.
      {std::nullopt, std::nullopt, {"eth0", "wlan0", "br0", "bridge0", "odd0"}},
      {"eth0, wlan0", std::nullopt, {"eth0", "wlan0"}},
      {"", std::nullopt, {}},
      // The default-ignored prefixes win over an explicit listing.
      {"docker0,veth12ab,br-5f3c,br0", std::nullopt, {"br0"}},
      {"eth0,wlan0", "wlan0", {"eth0"}},
      {std::nullopt, "br0, bridge0,odd0", {"eth0", "wlan0"}},
      {"ETH0", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    AutoInterfaceSettings settings;
    settings.devices = c.devices;
    settings.ignored_devices = c.ignored;
    EXPECT_EQ(names_of(select_nics(settings, fake_host(), fake_index)), c.expected)
        << c.devices.value_or("<absent>") << " / " << c.ignored.value_or("<absent>");
  }
}

TEST(AutoNicScan, FirstLinkLocalAddressWinsAndIndexesAreKept) {
  const auto nics = select_nics(AutoInterfaceSettings{}, fake_host(), fake_index);
  ASSERT_FALSE(nics.empty());
  // eth0 has two link-local addresses in the fake host; fe80::e1 is listed before fe80::e2 and is
  // the one kept. The 2 is the index fake_index gives for eth0.
  NicAddress eth0{"eth0", {}, 2};
  inet_pton(AF_INET6, "fe80::e1", eth0.address.data());
  EXPECT_EQ(nics[0], eth0);
  // Enumeration order, not name order.
  std::vector<InterfaceAddressEntry> reordered = {v6("wlan0", "fe80::a2"), v6("eth0", "fe80::e2"),
                                                  v6("wlan0", "fe80::a1")};
  const auto second = select_nics(AutoInterfaceSettings{}, reordered, fake_index);
  // wlan0 is listed on both sides of eth0 but gives one result, at the place of its first entry.
  // That entry's address, fe80::a2, is kept although fe80::a1 is lower.
  ASSERT_EQ(names_of(second), (std::vector<std::string>{"wlan0", "eth0"}));
  EXPECT_EQ(ipv6_text(second[0].address), "fe80::a2");
}

TEST(AutoNicScan, NicWithoutIndexIsWarnedAndItsLaterAddressesStaySkipped) {
  quonet_std_test::RecordCapture capture;
  // The explicit length 8 keeps the zero byte inside the name (3 + 1 + 4 characters); built from
  // the plain literal, the string would end after "bad".
  std::vector<InterfaceAddressEntry> entries = {v6("noindex0", "fe80::1"), v6("noindex0", "fe80::2"),
                                                v6(std::string("bad\0name", 8), "fe80::3"), v6("eth0", "fe80::4")};
  const auto nics = select_nics(AutoInterfaceSettings{}, entries, [](const std::string& name) -> std::uint32_t {
    // A lookup must never be given a name the system cannot take.
    EXPECT_EQ(name.find('\0'), std::string::npos);
    return name == "eth0" ? 2 : 0;
  });
  EXPECT_EQ(names_of(nics), (std::vector<std::string>{"eth0"}));
  const auto warnings = capture.messages_containing("Could not get interface index for");
  // One warning for each of the two names without an index. The second address of noindex0 adds
  // none, since the name was already given up at the first.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "Could not get interface index for noindex0, skipping");
  EXPECT_EQ(warnings[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, AUTO_LOG_TARGET);
}

TEST(AutoNicScan, TraceLinesNameEverySkip) {
  quonet_std_test::RecordCapture capture;
  select_nics(AutoInterfaceSettings{}, fake_host(), fake_index);
  EXPECT_EQ(capture.messages_containing("AutoInterface: if_addrs returned 15 entries").size(), 1u);
  // Skips are reported per address, not per name: lo has an IPv4 and an IPv6 entry, so it gives
  // two lines.
  EXPECT_EQ(capture.messages_containing("AutoInterface: 'lo' skipped (loopback)").size(), 2u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: 'eth0' skipped (not link-local v6: 2001:db8::5)").size(), 1u);
  // An IPv4 address is skipped for the same stated reason as a global IPv6 one.
  EXPECT_EQ(capture.messages_containing("AutoInterface: 'eth0' skipped (not link-local v6: 192.0.2.5)").size(), 1u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: 'docker0' skipped (default-ignored prefix)").size(), 1u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: evaluating iface 'eth0' addr=fe80::e1 loopback=false").size(),
            1u);
}

// On a host without a fitting NIC the scan is empty and the test passes with nothing to compare.
TEST(AutoNicScan, SystemScanNeverReturnsLoopbackOrNonLinkLocal) {
  // Whatever this host has: every result is link-local with a real index.
  for (const NicAddress& nic : scan_nics(AutoInterfaceSettings{})) {
    // The prefix fe80::/10 fixes the first byte and the top two bits of the second. For febf that
    // gives 0xBF & 0xC0 = 0x80, which passes; for fec0 it gives 0xC0, which does not.
    EXPECT_EQ(nic.address[0], 0xFE) << nic.name;
    EXPECT_EQ(nic.address[1] & 0xC0, 0x80) << nic.name;
    EXPECT_NE(nic.index, 0u) << nic.name;
  }
}

}  // namespace
