/*
 * Checks how build_interface turns one InterfaceConfig into factory settings, and what text a
 * refused config gives. Most tests use a fixture whose factory records what it is handed and opens
 * nothing: a test fills in config fields, builds, then reads the recorded vectors, the returned
 * entries or the error. TCP client, pipe, UDP and BLE builds return an entry, while TCP server and
 * auto builds succeed with an empty list and show up only in the factory's records. The remaining
 * tests call helpers directly, and some of those read the host's loopback device or run Python for
 * a reference value.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quonet_core/interface_mode.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "support/loopback.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using quonet_std::RuntimeError;
using quonet_std::config::InterfaceConfig;
using namespace quonet_std::driver;
namespace qi = quonet_std::interfaces;

// Keeps what each constructor was handed and answers with a bare entry.
class RecordingFactory final : public InterfaceFactory {
 public:
  std::vector<qi::tcp::TcpClientSettings> clients;
  std::vector<qi::tcp::TcpServerSettings> servers;
  // When set, bind_tcp_server still records its settings and then fails with this code, so a test
  // can reach the bind failure path without a port really being taken.
  std::optional<std::error_code> bind_error;
  std::vector<PipeSettings> pipes;
  std::vector<qi::auto_::AutoInterfaceSettings> autos;
  // One record type serves both UDP constructors. An empty listen means the send-only one was
  // called, which is how a test tells which path the builder took.
  struct Udp {
    std::uint64_t index;
    std::string name;
    std::optional<asio::ip::udp::endpoint> listen;
    std::vector<ForwardTarget> targets;
  };
  std::vector<Udp> udps;

  std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor&,
                                                               qi::tcp::TcpClientSettings settings) override {
    // The id and name are copied into the entry first, because the push_back below moves settings
    // away and leaves its strings unspecified.
    InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    entry.hw_mtu = 262144;
    clients.push_back(std::move(settings));
    return entry;
  }
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor&, qi::tcp::TcpServerSettings settings) override {
    // Copied, not moved, since listen_address is still read below. Recording comes before the
    // bind_error check, so a refused bind leaves a record too.
    servers.push_back(settings);
    if (bind_error) return std::unexpected(*bind_error);
    // Answers with the requested address as if it had been bound. No socket is opened, so tests
    // can use port 1 or reuse 4242 freely.
    return settings.listen_address;
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor&, std::uint64_t index,
                                                                std::string name, asio::ip::udp::endpoint listen,
                                                                std::vector<ForwardTarget> targets) override {
    // The name is copied into the record here because the next line moves it into the entry.
    udps.push_back(Udp{index, name, listen, std::move(targets)});
    return bare(index, std::move(name));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(const asio::any_io_executor&,
                                                                          std::uint64_t index, std::string name,
                                                                          std::vector<ForwardTarget> targets) override {
    udps.push_back(Udp{index, name, std::nullopt, std::move(targets)});
    return bare(index, std::move(name));
  }
  // The writing ends of the peer counts, kept so that a test can publish counts after the build.
  // Both this vector and autos grow once per call, so the same index refers to the same auto
  // interface in each.
  std::vector<qi::AutoPeerCountWriter> auto_counts;
  std::expected<qi::AutoPeerCountReader, RuntimeError> start_auto_interface(
      const asio::any_io_executor&, std::shared_ptr<std::atomic<std::uint64_t>>, qi::NewInterfaceSender,
      qi::auto_::AutoInterfaceSettings settings) override {
    autos.push_back(std::move(settings));
    auto_counts.push_back(qi::make_auto_peer_count());
    // Only the reading end goes back to the builder. The test for auto interfaces relies on that
    // reader reaching the registry.
    return auto_counts.back().reader();
  }
  // Fills in just the id and name. Anything else a test finds on the returned entry, such as an
  // access code, was put there by build_interface and not by this factory.
  static InterfaceEntry bare(std::uint64_t index, std::string name) {
    InterfaceEntry entry;
    entry.interface_id = index;
    entry.name_text = std::move(name);
    return entry;
  }
  std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor&,
                                                                   PipeSettings settings) override {
    InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    pipes.push_back(std::move(settings));
    return entry;
  }
  std::vector<qi::ble::BleInterfaceSettings> bles;
  std::expected<InterfaceEntry, RuntimeError> new_ble_interface(const asio::any_io_executor&,
                                                                qi::ble::BleInterfaceSettings settings) override {
    // Must run before the move below, as it reads the index and name out of settings.
    auto entry = bare(settings.index, settings.name);
    bles.push_back(std::move(settings));
    return entry;
  }
};

// GoogleTest constructs a new fixture for each test, so the recorded vectors start empty and
// indexes such as clients[0] are stable. Within one test the records pile up over successive
// builds, which is why later checks often use back().
struct BuildFixture : ::testing::Test {
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  InterfaceBuildContext context;
  BuildFixture() {
    context.executor = long_lived_queue_executor();
    context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(4);
    context.factory = factory;
    context.registry = std::make_shared<InterfaceRegistry>();
  }
  static InterfaceConfig entry(std::string name, std::string type) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
  }
  // Folds success and failure into one string, with "(built)" standing for success, so a table can
  // hold a single expected text per case. It performs a full build, so a success also adds a
  // record to the factory.
  std::string error_of(const InterfaceConfig& c, std::uint64_t index = 0) {
    auto r = build_interface(index, c, context);
    if (r) return "(built)";
    return r.error().text();
  }
};

// The node handle's queues are the ones the builders hand on.
TEST(InterfaceBuildContextTest, TakesTheNodeHandlesQueues) {
  ServicesContext services;
  services.executor = long_lived_queue_executor();
  services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(3);
  auto [new_tx, new_rx] = make_bounded_queue<InterfaceEntry>(long_lived_queue_executor(), NEW_INTERFACE_CHANNEL_CAPACITY);
  // This queue and the tunnel one below carry the same element type, so swapping them in
  // interface_build_context would still compile. Comparing each sender with its own source is what
  // catches such a mix-up.
  auto [re_tx, re_rx] = make_bounded_queue<InterfaceId>(long_lived_queue_executor(), 16);
  auto [tu_tx, tu_rx] = make_bounded_queue<InterfaceId>(long_lived_queue_executor(), 16);
  services.new_interface = new_tx;
  services.reconnected = re_tx;
  services.tunnel_synthesis = tu_tx;
  auto [pe_tx, pe_rx] = make_bounded_queue<PeerEvent>(long_lived_queue_executor(), 16);
  services.peer_events = pe_tx;
  services.registry = std::make_shared<InterfaceRegistry>();
  const InterfaceBuildContext context = interface_build_context(services);
  EXPECT_EQ(context.new_interface_tx, new_tx);
  EXPECT_EQ(context.reconnected_tx, re_tx);
  EXPECT_EQ(context.interface_notice_tx, tu_tx);
  EXPECT_EQ(context.next_interface_id, services.next_interface_id);
  EXPECT_EQ(context.registry, services.registry);
  EXPECT_EQ(context.peer_events, services.peer_events);
}

TEST_F(BuildFixture, TcpClientHandsOverDefaults) {
  auto c = entry("a", "TCPClientInterface");
  c.target_host = "192.0.2.1";
  c.target_port = 50000;
  auto built = build_interface(0, c, context);
  ASSERT_TRUE(built) << built.error().text();
  // A client is a single link, so the builder returns its entry directly, unlike the server below,
  // which returns none.
  ASSERT_EQ(built->size(), 1U);
  ASSERT_EQ(factory->clients.size(), 1U);
  const auto& s = factory->clients[0];
  EXPECT_EQ(s.name, "tcp_client_0");
  EXPECT_EQ(s.id, 0U);
  EXPECT_EQ(s.buffer_size, 256U);
  EXPECT_EQ(s.reconnect_interval, std::chrono::seconds(5));
  EXPECT_EQ(s.max_reconnect_delay, std::chrono::seconds(60));
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
  EXPECT_FALSE(s.socks5_target);
  EXPECT_FALSE(s.max_reconnect_tries);
  EXPECT_EQ(s.target, asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 50000));

  // Index 1 names the second client, whatever its section is called.
  auto b = entry("b", "TCPClientInterface");
  // An unbracketed IPv6 address is accepted as a client target because host and port stay
  // separate. A server's listen_ip needs brackets, as the error table further down shows.
  b.target_host = "::1";
  b.target_port = 4242;
  b.max_reconnect_tries = 3;
  b.reconnect_interval_secs = 7;
  ASSERT_TRUE(build_interface(1, b, context));
  EXPECT_EQ(factory->clients[1].name, "tcp_client_1");
  EXPECT_EQ(factory->clients[1].max_reconnect_tries, std::optional<std::uint64_t>(3));
  EXPECT_EQ(factory->clients[1].reconnect_interval, std::chrono::seconds(7));
}

TEST_F(BuildFixture, TcpServerModeAndAnnounceRate) {
  auto c = entry("Public", "TCPServerInterface");
  // The brackets matter: the listen address is parsed as text joined with the port, here
  // "[::]:4242". A bare "::1" would give "::1:4242", which is refused.
  c.listen_ip = "[::]";
  c.listen_port = 4242;
  // An unknown mode does not fail the build. It falls back to Full, as the check on s.mode shows.
  c.mode = "bogus";
  // With announce_rate_defaults on, a target of 0 is replaced by 3600 and the missing penalty
  // becomes 0, while the configured grace of 9 is kept. Defaults therefore fill in field by field
  // and do not overwrite the whole group.
  c.announce_rate_target = 0;
  c.announce_rate_grace = 9;
  context.announce_rate_defaults = true;
  auto built = build_interface(2, c, context);
  ASSERT_TRUE(built) << built.error().text();
  // The server produces no entry of its own, so an empty list is success here and the evidence of
  // the build is in factory->servers.
  EXPECT_TRUE(built->empty());
  ASSERT_EQ(factory->servers.size(), 1U);
  const auto& s = factory->servers[0];
  // A server keeps its section name, whereas clients, pipes, UDP and BLE interfaces are named from
  // a prefix and the index.
  EXPECT_EQ(s.name, "Public");
  EXPECT_EQ(s.id, 2U);
  EXPECT_EQ(s.mode, static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full));
  EXPECT_EQ(s.announce_rate.target, std::optional<std::uint32_t>(3600));
  EXPECT_EQ(s.announce_rate.penalty, std::optional<std::uint32_t>(0));
  EXPECT_EQ(s.announce_rate.grace, std::optional<std::uint32_t>(9));
  EXPECT_EQ(s.ingress_control, std::optional<bool>(true));
  EXPECT_EQ(s.listen_address, asio::ip::tcp::endpoint(asio::ip::make_address("::"), 4242));
  EXPECT_FALSE(s.ifac);
}

TEST_F(BuildFixture, IfacReachesServerAndClient) {
  auto server = entry("s", "TCPServerInterface");
  server.listen_port = 1;
  // A network name alone is enough to turn the access code on, and so is a passphrase alone, as
  // the client below shows. With no ifac_size given, the TCP server uses 16 bytes.
  server.networkname = "mesh";
  ASSERT_TRUE(build_interface(0, server, context));
  ASSERT_TRUE(factory->servers[0].ifac);
  EXPECT_EQ(factory->servers[0].ifac->size, 16U);

  auto client = entry("c", "TCPClientInterface");
  client.target_host = "127.0.0.1";
  client.target_port = 1;
  client.passphrase = "secret";
  client.ifac_size = 8;
  auto built = build_interface(1, client, context);
  ASSERT_TRUE(built);
  // The server gets its access code inside the settings, but the client's is set on the returned
  // entry. The recording factory never fills in ifac, so finding it here proves that
  // build_interface attached it.
  ASSERT_TRUE((*built)[0].ifac);
  EXPECT_EQ((*built)[0].ifac->size, 8U);

  // An access code that cannot be made stops the build instead of running open.
  client.ifac_size = 65;
  EXPECT_NE(error_of(client).find("Failed to create IFAC config"), std::string::npos);
}

TEST_F(BuildFixture, PipeRespawnDelayAndDefaults) {
  using std::chrono::nanoseconds;
  // Zero is a valid delay and stays zero, while negative, NaN, infinite and absent values fall
  // back to 5 seconds. The last two rows cover the conversion to whole nanoseconds: 0.4 ns becomes
  // 0, and 1e30 s would be 1e39 ns, far beyond a 64-bit count of about 9.2e18, so it is held at
  // the maximum instead of overflowing.
  const std::vector<std::pair<std::optional<double>, nanoseconds>> cases = {
      {0.25, std::chrono::milliseconds(250)}, {0.0, nanoseconds(0)},        {-3.0, std::chrono::seconds(5)},
      {std::nan(""), std::chrono::seconds(5)}, {INFINITY, std::chrono::seconds(5)}, {std::nullopt, std::chrono::seconds(5)},
      {0.4e-9, nanoseconds(0)},               {1e30, nanoseconds::max()}};
  for (const auto& [configured, expected] : cases) {
    // The value_or(-1) only labels a failing row; an absent delay therefore prints as -1.
    EXPECT_EQ(qi::pipe::pipe_respawn_delay(configured), expected) << configured.value_or(-1);
  }
  auto c = entry("p", "PipeInterface");
  c.command = "cat -u";
  c.respawn_delay = 0.25;
  auto built = build_interface(3, c, context);
  ASSERT_TRUE(built);
  ASSERT_EQ(factory->pipes.size(), 1U);
  EXPECT_EQ(factory->pipes[0].name, "pipe_3");
  EXPECT_EQ(factory->pipes[0].command, "cat -u");
  EXPECT_EQ(factory->pipes[0].buffer_size, 64U);
  EXPECT_EQ(factory->pipes[0].respawn_delay, std::chrono::milliseconds(250));
  // The pipe's access code is 8 bytes unless configured.
  c.networkname = "n";
  // Builds the same config again under a new index, so the record for this pipe is pipes[1]. Only
  // the returned entry is examined, because that is where the access code goes.
  built = build_interface(4, c, context);
  ASSERT_TRUE(built);
  ASSERT_TRUE((*built)[0].ifac);
  EXPECT_EQ((*built)[0].ifac->size, 8U);
  EXPECT_EQ(error_of(entry("p", "PipeInterface")), "configuration error: interface 'p': PipeInterface requires command");
}

TEST(ForwardAddresses, EntriesAndOutcomes) {
  // A literal address lives entirely in the endpoint, leaving the host empty and the separate port
  // 0. A hostname is the reverse: no endpoint, with the name and port kept apart.
  const auto v4 = [](const char* a, std::uint16_t p) {
    return ForwardTarget{asio::ip::udp::endpoint(asio::ip::make_address(a), p), "", 0};
  };
  // Covers the accepted forms in one list: spaces around entries are dropped, an entry's own port
  // wins, and one without a port takes the default, so "gateway" becomes port 4242. Names are kept
  // as names and not resolved at this stage.
  auto r = qi::udp::resolve_forward_addresses(" 192.0.2.1 , [::1]:9, host.example:7, gateway,10.0.0.1:8", 4242);
  ASSERT_TRUE(r);
  const std::vector<ForwardTarget> expected = {v4("192.0.2.1", 4242), v4("::1", 9),
                                               ForwardTarget{std::nullopt, "host.example", 7},
                                               ForwardTarget{std::nullopt, "gateway", 4242}, v4("10.0.0.1", 8)};
  EXPECT_EQ(*r, expected);
  std::vector<std::string> texts;
  // Writes into the caller's vector. The text puts IPv6 addresses back in brackets, so "[::1]:9"
  // survives the round trip, and the default port is now spelled out.
  qi::udp::format_forward_targets(*r, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1:4242", "[::1]:9", "host.example:7", "gateway:4242",
                                             "10.0.0.1:8"}));
  // A bare address or name with no default port: the distinct outcome.
  auto no_port = qi::udp::resolve_forward_addresses("192.0.2.1", std::nullopt);
  ASSERT_FALSE(no_port);
  // An error without a message is how a missing port is told apart from a malformed entry, which
  // carries text. The UDP builder can then react differently to the two.
  EXPECT_FALSE(no_port.error().message);
  EXPECT_TRUE(qi::udp::resolve_forward_addresses("192.0.2.1:5", std::nullopt));
  // The first entry is fine, yet one malformed entry refuses the whole list. The message quotes
  // the trimmed entry, not the full input.
  auto bad = qi::udp::resolve_forward_addresses("ok.example, bad host!", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, std::optional<std::string>("\"bad host!\": not an address or hostname"));
}

// The forward-list rules case by case: what each text gives, with and
// without a default port.
TEST(ForwardAddresses, ListRules) {
  const auto at = [](const char* a, std::uint16_t p) {
    return ForwardTarget{asio::ip::udp::endpoint(asio::ip::make_address(a), p), "", 0};
  };
  const auto named = [](std::string h, std::uint16_t p) { return ForwardTarget{std::nullopt, std::move(h), p}; };
  // 253 characters is the longest accepted name, and one more is refused. This name is a single
  // run without dots, so the limit being tested is on the total length, not on each label.
  const std::string long_name(253, 'a');
  // An accepted list has at least one target in these cases, so an empty targets vector can safely
  // mark a refusal.
  struct Case {
    std::string text;
    std::optional<std::uint16_t> default_port;
    std::vector<ForwardTarget> targets;  // empty: refused
    std::optional<std::string> message;  // the refusal's message; none: MissingPort
  };
  // A bare "2001:db8::1" is read as a whole address, never as a host followed by port 1. An empty
  // item, even after a trailing comma, is an error instead of being skipped. Port digits may have
  // a plus sign or leading zeros, so "+80" and "0080" both give 80, but 65536 does not fit in 16
  // bits and is refused. Brackets are for IPv6 only.
  const std::vector<Case> cases = {
      {"192.0.2.1:80, [2001:db8::1]:81, host.example:82", 9,
       {at("192.0.2.1", 80), at("2001:db8::1", 81), named("host.example", 82)}, std::nullopt},
      {"2001:db8::1", 5, {at("2001:db8::1", 5)}, std::nullopt},
      {"2001:db8::1", std::nullopt, {}, std::nullopt},
      {" host.example ", std::nullopt, {}, std::nullopt},
      {"a,,b", 1, {}, "\"\": not an address or hostname"},
      {"a,", 1, {}, "\"\": not an address or hostname"},
      {"", 1, {}, "\"\": not an address or hostname"},
      {long_name, 1, {named(long_name, 1)}, std::nullopt},
      {long_name + "a", 1, {}, "\"" + long_name + "a\": not an address or hostname"},
      {"bad!host", 1, {}, "\"bad!host\": not an address or hostname"},
      {"host.example:", 1, {}, "\"host.example:\": not an address or hostname"},
      {"host.example:65536", 1, {}, "\"host.example:65536\": not an address or hostname"},
      {"host.example:+80, _srv-x.example:0080", std::nullopt, {named("host.example", 80), named("_srv-x.example", 80)},
       std::nullopt},
      {"[192.0.2.1]:80", 1, {}, "\"[192.0.2.1]:80\": not an address or hostname"},
  };
  for (const Case& c : cases) {
    auto got = qi::udp::resolve_forward_addresses(c.text, c.default_port);
    if (!c.targets.empty()) {
      // ASSERT leaves the whole test at the first wrong outcome, which also keeps the next line
      // from dereferencing a failed result. The text of the entry is printed to identify the row.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.targets) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.message) << c.text;
    }
  }
}

TEST_F(BuildFixture, UdpPortFallbackAndReceiveOnly) {
  auto c = entry("u", "UDPInterface");
  // The one port field is text and may have spaces around it. It stands in for both the listen
  // port and the forward port, and with no listen_ip the interface listens on 0.0.0.0.
  c.port = " 4242 ";
  c.forward_ip = "127.0.0.1";
  auto built = build_interface(5, c, context);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(factory->udps.size(), 1U);
  EXPECT_EQ(factory->udps[0].name, "udp_5");
  EXPECT_EQ(factory->udps[0].listen, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 4242));
  ASSERT_EQ(factory->udps[0].targets.size(), 1U);
  EXPECT_EQ(factory->udps[0].targets[0].address, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));

  // Must exist before the build below, whose warning it is meant to catch.
  quonet_std_test::RecordCapture capture;
  auto receive_only = entry("r", "UDPInterface");
  receive_only.forward_ip = "192.0.2.1";
  receive_only.listen_port = 5000;
  // A forward_ip without any port is tolerated here because listen_port still gives the interface
  // something to do. It is built with no targets and one warning is logged.
  ASSERT_TRUE(build_interface(6, receive_only, context));
  EXPECT_TRUE(factory->udps.back().targets.empty());
  EXPECT_EQ(capture
                .messages_containing(
                    "UDP interface 6 has forward_ip \"192.0.2.1\" but no forward_port or port; it will receive only")
                .size(),
            1U);
  // With the listen port gone as well, the interface could neither send nor receive, so the same
  // missing forward port is now an error.
  receive_only.listen_port.reset();
  EXPECT_EQ(error_of(receive_only), "configuration error: interface 'r': UDPInterface requires forward_port or port");

  auto send_only = entry("s", "UDPInterface");
  send_only.forward_ip = "192.0.2.1";
  send_only.forward_port = 9;
  ASSERT_TRUE(build_interface(7, send_only, context));
  // Neither listen_port nor port is set, so the builder takes the send-only constructor, which
  // records no listen address.
  EXPECT_FALSE(factory->udps.back().listen);
}

TEST_F(BuildFixture, AutoInterfaceDefaultsAndAddressType) {
  auto c = entry("lan", "AutoInterface");
  auto built = build_interface(0, c, context);
  ASSERT_TRUE(built);
  // The builder only starts the auto interface and has no entry to return yet, so an empty list is
  // the normal result.
  EXPECT_TRUE(built->empty());
  ASSERT_EQ(factory->autos.size(), 1U);
  const auto& s = factory->autos[0];
  EXPECT_EQ(s.group_id, "varimesh");
  EXPECT_EQ(s.discovery_scope, "link");
  EXPECT_EQ(s.discovery_port, 29716);
  EXPECT_EQ(s.data_port, 42671);
  EXPECT_TRUE(s.multicast_loopback);
  EXPECT_EQ(s.multicast_address_type, qi::auto_::MulticastAddressType::Temporary);
  EXPECT_FALSE(s.ifac);

  // The address type is matched after trimming and without regard to case. Shortened forms are not
  // accepted, as "perm" further down shows.
  c.multicast_address_type = " Permanent ";
  c.passphrase = "p";
  ASSERT_TRUE(build_interface(0, c, context));
  EXPECT_EQ(factory->autos[1].multicast_address_type, qi::auto_::MulticastAddressType::Permanent);
  ASSERT_TRUE(factory->autos[1].ifac);

  // The registry sums what every orchestrator publishes.
  EXPECT_EQ(context.registry->count_auto_interface_peers(), 0U);
  factory->auto_counts[0].publish(2);
  factory->auto_counts[1].publish(3);
  EXPECT_EQ(context.registry->count_auto_interface_peers(), 5U);
  // Publishing replaces an interface's previous count and does not add to it. The sum is 2 + 3 = 5
  // before this line, and with the second count at 0 it drops to 2.
  factory->auto_counts[1].publish(0);
  EXPECT_EQ(context.registry->count_auto_interface_peers(), 2U);

  c.multicast_address_type = "perm";
  EXPECT_EQ(error_of(c),
            "configuration error: interface 'lan': unknown multicast_address_type 'perm' (expected 'temporary' or "
            "'permanent')");
}

TEST_F(BuildFixture, ErrorMessages) {
  // The device cases below ask the kernel about real interfaces, and one of them needs lo to carry
  // an address.
  REQUIRE_LOOPBACK();
  struct Case {
    const char* what;
    InterfaceConfig config;
    std::string message;
  };
  auto client = entry("a", "TCPClientInterface");
  // Each config starts from an earlier one and changes as little as possible, so that a single
  // check is responsible for the message. For example, zero_buffer first gets a valid listen
  // address and only then the bad size, and bad_device clears that size again.
  auto no_port = client;
  no_port.target_host = "192.0.2.1";
  auto server = entry("s", "TCPServerInterface");
  auto v6_bare = server;
  v6_bare.listen_port = 4242;
  v6_bare.listen_ip = "::1";
  auto zero_buffer = v6_bare;
  zero_buffer.listen_ip = "127.0.0.1";
  zero_buffer.buffer_size = 0;
  auto bad_device = zero_buffer;
  bad_device.buffer_size.reset();
  bad_device.device = "no-such-if0";
  auto udp_abc = entry("u", "UDPInterface");
  // A port that is not a number is handled like a missing one. The message therefore lists what
  // the interface needs and does not quote "abc".
  udp_abc.port = "abc";
  auto udp_v6 = entry("u", "UDPInterface");
  udp_v6.listen_ip = "::1";
  udp_v6.listen_port = 4242;
  auto udp_bad_forward = entry("u", "UDPInterface");
  udp_bad_forward.forward_ip = "bad host!";
  udp_bad_forward.port = "1";
  auto knob_udp = entry("u", "UDPInterface");
  knob_udp.test_drop_direct_ingress = true;
  // SerialInterface supports the knob, so this config gets past the type check and reaches the one
  // about access codes. A UDP entry would stop at the first check.
  auto knob_ifac = entry("r", "SerialInterface");
  knob_ifac.test_drop_direct_ingress = true;
  knob_ifac.passphrase = "x";
  const std::vector<Case> cases = {
      {"client host", client, "configuration error: interface 'a': TCPClientInterface requires target_host"},
      {"client port", no_port, "configuration error: interface 'a': TCPClientInterface requires target_port"},
      {"server port", server, "configuration error: interface 's': TCPServerInterface requires listen_port"},
      {"bare ::1", v6_bare, "configuration error: interface 's': invalid listen address: invalid socket address syntax: ::1:4242"},
      {"device", bad_device,
       "configuration error: interface 's': TCPServerInterface device \"no-such-if0\": No addresses available on specified kernel "
       "interface \"no-such-if0\" to bind to"},
      {"buffer 0", zero_buffer, "configuration error: interface 's': buffer_size must be at least 1"},
      {"udp port abc", udp_abc,
       "configuration error: interface 'u': UDPInterface requires listen_port or port to receive, or forward_ip and forward_port "
       "to send"},
      {"udp bare ::1", udp_v6,
       "configuration error: interface 'u': UDPInterface invalid listen address: invalid socket address syntax: ::1:4242"},
      {"udp forward", udp_bad_forward,
       "configuration error: interface 'u': UDPInterface invalid forward address: \"bad host!\": not an address or hostname"},
      {"knob udp", knob_udp,
       "configuration error: interface 'u': test_drop_direct_ingress is only supported on VNodeInterface and "
       "SerialInterface, not UDPInterface"},
      {"knob ifac", knob_ifac,
       "configuration error: interface 'r': test_drop_direct_ingress is incompatible with IFAC "
       "(networkname/passphrase): IFAC prepends material before the flags byte, so the wire hops byte is no longer "
       "at raw[1]; remove the IFAC keys or the test knob"},
      {"multi without port", entry("lora", "VNodeMultiInterface"),
       "configuration error: interface 'lora': VNodeMultiInterface requires port"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.config), c.message) << c.what;

  auto bracketed = v6_bare;
  bracketed.listen_ip = "[::1]";
  EXPECT_EQ(error_of(bracketed), "(built)");

  // A device replaces the listen address.
  auto on_lo = bad_device;
  on_lo.device = "lo";
  // ASSERT matters here: had the build failed, back() would return the record of the bracketed
  // server and the next check would mislead.
  ASSERT_EQ(error_of(on_lo), "(built)");
  EXPECT_EQ(factory->servers.back().listen_address, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));

  // Set last because it stays in force for every later server build in this test.
  factory->bind_error = std::make_error_code(std::errc::address_in_use);
  auto r = build_interface(0, bracketed, context);
  ASSERT_FALSE(r);
  // A failed bind is reported as an Io error, which lets callers tell it from the configuration
  // errors in the table above.
  EXPECT_EQ(r.error().kind, RuntimeError::Kind::Io);
}

TEST_F(BuildFixture, BleSettingsDefaultsAndRefusals) {
  quonet_std_test::RecordCapture capture;
  // Gives the hash a recognisable byte, so the identity comparison below can notice a hash that
  // was not passed on.
  context.transport_identity_hash[0] = 0x42;
  auto [peer_tx, peer_rx] = make_bounded_queue<PeerEvent>(long_lived_queue_executor(), 16);
  context.peer_events = peer_tx;
  ASSERT_EQ(error_of(entry("b", "BLEInterface"), 2), "(built)");
  ASSERT_EQ(factory->bles.size(), 1U);
  const auto& built = factory->bles[0];
  EXPECT_EQ(built.index, 2U);
  EXPECT_EQ(built.name, "ble_2");
  EXPECT_EQ(built.identity, context.transport_identity_hash);
  EXPECT_EQ(built.peer_events, peer_tx);
  EXPECT_TRUE(built.settings.enable_central);
  EXPECT_TRUE(built.settings.enable_peripheral);
  EXPECT_EQ(built.settings.max_links, 4U);
  EXPECT_EQ(built.settings.min_rssi, -85);
  EXPECT_EQ(built.settings.discovery_interval, std::chrono::seconds(5));
  // No device means the default adapter, which is also how the log line below words it.
  EXPECT_EQ(built.settings.device, std::nullopt);
  EXPECT_EQ(capture
                .messages_containing("BLE interface on default adapter (central=true, peripheral=true, max_links=4, "
                                     "min_rssi=-85 dBm, initiate_only=any, accept_only=any)")
                .size(),
            1U);

  // The refused value is appended to this prefix as it prints, so 86400.5 appears in full and NaN
  // appears as "nan".
  const std::string range = "configuration error: interface 'b': BLEInterface discovery_interval must be between 0 "
                            "and 86400 seconds, got ";
  const std::string neither = "' is neither a BLE address (AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer identity "
                              "(8 or 32 hex digits)";
  struct Case {
    const char* what;
    // Edits a config created anew for each case, so settings from one row cannot leak into the
    // next.
    std::function<void(InterfaceConfig&)> set;
    std::string result;
  };
  // Both ends of the interval range are allowed. NaN has to be refused explicitly or by an
  // in-range test, since it is neither below 0 nor above 86400 and would slip past two
  // out-of-range comparisons. A bad interval is an error here, whereas a bad pipe respawn delay
  // falls back to a default. When both peer lists are bad, initiate_only is the one reported.
  const Case cases[] = {
      {"interval 0", [](auto& c) { c.discovery_interval = 0; }, "(built)"},
      {"interval 86400", [](auto& c) { c.discovery_interval = 86400; }, "(built)"},
      {"interval 0.25", [](auto& c) { c.discovery_interval = 0.25; }, "(built)"},
      {"interval 86400.5", [](auto& c) { c.discovery_interval = 86400.5; }, range + "86400.5"},
      {"interval -1", [](auto& c) { c.discovery_interval = -1; }, range + "-1"},
      {"interval nan", [](auto& c) { c.discovery_interval = std::nan(""); }, range + "nan"},
      {"11 hex digits", [](auto& c) { c.initiate_only = std::vector<std::string>{"aabbccddeef"}; },
       "configuration error: interface 'b': BLEInterface initiate_only entry 'aabbccddeef" + neither},
      {"bad accept_only behind a bad initiate_only",
       [](auto& c) {
         c.initiate_only = std::vector<std::string>{"xyz"};
         c.accept_only = std::vector<std::string>{"abc"};
       },
       "configuration error: interface 'b': BLEInterface initiate_only entry 'xyz" + neither},
      {"no role",
       [](auto& c) {
         c.enable_central = false;
         c.enable_peripheral = false;
       },
       "configuration error: interface 'b': BLEInterface with enable_central = no and enable_peripheral = no would "
       "neither scan nor advertise; enable at least one role"},
      {"peripheral only", [](auto& c) { c.enable_central = false; }, "(built)"},
  };
  for (const Case& c : cases) {
    auto config = entry("b", "BLEInterface");
    c.set(config);
    // Cleared per case so that the size check below sees this build alone. A refusal must leave
    // the vector empty, which shows that validation happens before the factory is called.
    factory->bles.clear();
    EXPECT_EQ(error_of(config), c.result) << c.what;
    EXPECT_EQ(factory->bles.size(), c.result == "(built)" ? 1U : 0U) << c.what;
  }
  auto quarter = entry("b", "BLEInterface");
  quarter.discovery_interval = 0.25;
  quarter.enable_central = false;
  ASSERT_EQ(error_of(quarter), "(built)");
  // The fraction has to survive the conversion: cutting to whole seconds would turn 0.25 into 0,
  // which is itself an allowed interval and would go unnoticed.
  EXPECT_EQ(factory->bles.back().settings.discovery_interval, std::chrono::milliseconds(250));
  EXPECT_FALSE(factory->bles.back().settings.enable_central);
  EXPECT_TRUE(factory->bles.back().settings.enable_peripheral);

  auto listed = entry("b", "BLEInterface");
  // One entry of each accepted kind: a device address with colons and a short identity of 8 hex
  // digits. The log line gives only the number of listed peers, not the entries themselves.
  listed.accept_only = std::vector<std::string>{"AA:BB:CC:DD:EE:FF", "0123abcd"};
  listed.device = "hci1";
  listed.max_connections = 2;
  listed.min_rssi = -70;
  ASSERT_EQ(error_of(listed), "(built)");
  EXPECT_EQ(factory->bles.back().settings.accept_only.size(), 2U);
  EXPECT_EQ(capture
                .messages_containing("BLE interface on hci1 (central=true, peripheral=true, max_links=2, "
                                     "min_rssi=-70 dBm, initiate_only=any, accept_only=2 peer(s))")
                .size(),
            1U);

  // The real factory builds the interface; its task would start on the
  // runtime, which never runs here, so nothing reaches a system bus.
  asio::io_context idle;
  context.executor = idle.get_executor();
  // Without a factory in the context, build_interface uses the real one.
  context.factory = nullptr;
  auto config = entry("b", "BLEInterface");
  config.buffer_size = 8;
  // Declared after idle, so it is destroyed first and the entry is gone before the io_context it
  // was built on.
  auto real = build_interface(3, config, context);
  ASSERT_TRUE(real) << real.error().text();
  ASSERT_EQ(real->size(), 1U);
  const InterfaceEntry& built_entry = real->front();
  EXPECT_EQ(built_entry.name_text, "ble_3");
  EXPECT_EQ(built_entry.kind_byte, 10);
  EXPECT_EQ(built_entry.hw_mtu, std::nullopt);
  EXPECT_EQ(built_entry.bitrate, 700000U);
  // The queue holds 256 items although the config asked for a buffer_size of 8.
  EXPECT_EQ(built_entry.outbound->capacity(), 256U);
}

TEST_F(BuildFixture, UnknownTypeWarnsAndBuildsNothing) {
  quonet_std_test::RecordCapture capture;
  // Type names are matched exactly, including case, so "udpinterface" is as unknown as an empty
  // string. An unknown type is a warning with an empty list and not an error, which means a caller
  // checking only for failure will not notice it.
  for (const char* type : {"udpinterface", "BackboneInterface", ""}) {
    auto built = build_interface(0, entry("x", type), context);
    ASSERT_TRUE(built) << type;
    EXPECT_TRUE(built->empty());
  }
  EXPECT_EQ(capture.messages_containing("Unknown interface type: udpinterface").size(), 1U);
  EXPECT_EQ(capture.messages_containing("Unknown interface type: BackboneInterface").size(), 1U);
  EXPECT_TRUE(factory->clients.empty());
  EXPECT_TRUE(factory->servers.empty());
}

}  // namespace

namespace {

using namespace quonet_std::driver;

// The loopback interface is the one every test host has.
TEST(KernelAddresses, LoopbackAndMissingInterface) {
  REQUIRE_LOOPBACK();
  auto addresses = kernel_interface_addresses("lo");
  ASSERT_TRUE(addresses) << addresses.error().text();
  bool has_v4 = false;
  for (const auto& k : *addresses) {
    EXPECT_EQ(k.interface_name, "lo");
    if (k.address == asio::ip::make_address("127.0.0.1")) has_v4 = true;
  }
  EXPECT_TRUE(has_v4);
  auto listen = kernel_interface_listen_address("lo", 4242, false);
  ASSERT_TRUE(listen);
  EXPECT_EQ(*listen, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));
  // lo is no broadcast interface.
  auto broadcast = kernel_interface_broadcast_address("lo");
  ASSERT_FALSE(broadcast);
  EXPECT_EQ(broadcast.error().detail, "No IPv4 broadcast address available on kernel interface \"lo\"");

  auto missing = kernel_interface_addresses("no-such-if0");
  ASSERT_FALSE(missing);
  // This is the same detail that the TCP server's device error in the table above wraps in its own
  // prefix, so changing the wording breaks both tests.
  EXPECT_EQ(missing.error().detail, "No addresses available on specified kernel interface \"no-such-if0\" to bind to");
}

}  // namespace

namespace {

TEST(AutoconnectHelpers, BackoffTable) {
  // The delay doubles from 12 seconds: 5 failures give 12 * 16 = 192, and 6 would give 384, which
  // is capped at 300. Zero failures count like one. The last row is the largest 32-bit value,
  // where computing the doubling without a bound on the exponent would overflow.
  const std::vector<std::pair<std::uint32_t, double>> cases = {
      {0, 12}, {1, 12}, {2, 24}, {5, 192}, {6, 300}, {17, 300}, {4294967295U, 300}};
  for (const auto& [failures, secs] : cases) {
    EXPECT_EQ(quonet_std::driver::autoconnect_backoff_secs(failures), secs) << failures;
  }
}

TEST(AutoconnectHelpers, EndpointHashMatchesHashlib) {
  // Python's hashlib serves as an independent reference, so the expected digests need not be
  // written out here. It hashes the plain text "host:port" and then the host alone.
  const auto result = quonet_std_test::run_python_code(
      "import hashlib\n"
      "for t in ('192.0.2.1:4242', '192.0.2.1'): print(hashlib.sha256(t.encode()).hexdigest())\n");
  ASSERT_EQ(result.status, 0) << result.err;
  auto hex = [](const quonet_core::Hash32& h) {
    std::string out;
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the text lines up with
    // hexdigest.
    for (auto b : h) out += fmt::format("{:02x}", b);
    return out;
  };
  // With the flag false the port is left out of the hashed text, even though 4242 is still passed.
  // The newline after each digest matches what print adds.
  const std::string expected = hex(quonet_std::driver::endpoint_hash("192.0.2.1", true, 4242)) + "\n" +
                               hex(quonet_std::driver::endpoint_hash("192.0.2.1", false, 4242)) + "\n";
  EXPECT_EQ(result.out, expected);
}

TEST(AutoconnectHelpers, TcpDisplayNames) {
  namespace qi = quonet_std::interfaces;
  // IPv6 addresses are bracketed in the display name, which keeps the port readable after the
  // colons. The name of a client on a server begins with "TCPInterface", not with the config type
  // "TCPClientInterface".
  EXPECT_EQ(qi::tcp::format_tcp_server_name("Public", asio::ip::tcp::endpoint(asio::ip::make_address("::"), 4242)),
            "TCPServerInterface[Public/[::]:4242]");
  EXPECT_EQ(
      qi::tcp::format_tcp_client_name("Public", asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 50000)),
      "TCPInterface[Client on Public/192.0.2.1:50000]");
}

}  // namespace
