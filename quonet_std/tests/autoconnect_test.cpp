// Autoconnect driven by hand: a fake wall clock, fake online flags and a
// factory that records what it was asked to start.

#include "quonet_std/services/autoconnect.h"

#include <gtest/gtest.h>

#include <map>

#include "quonet_core/interface_mode.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/queue_context.h"
#include "support/record_capture.h"
#include "support/tcp_client_factory.h"

namespace {

using namespace quonet_std::services;
using quonet_std::driver::InterfaceEntry;
using quonet_std_test::RecordCapture;
namespace qi = quonet_std::interfaces;

// Fills all bytes of the discovery hash with `tag`, so records in one list need different tags to
// be told apart. The port is 64 bits wide so that a test can pass 65536, which a 16-bit type would
// wrap to 0.
DiscoveredInterface record(std::string name, std::string host, std::uint64_t port, std::uint8_t tag,
                           bool transport = true) {
  DiscoveredInterface r;
  r.type = "TCPServerInterface";
  r.name = std::move(name);
  r.transport = transport;
  r.reachable_on = std::move(host);
  r.port = port;
  r.discovery_hash.fill(tag);
  return r;
}

// The context keeps raw pointers to `hearing`, `refusals` and `auto_ids` and a lambda that
// captures `this`, so it must not be used once the fixture is gone. State and context last for the
// whole test, which lets consecutive passes build on each other.
struct AutoconnectFixture : ::testing::Test {
  std::shared_ptr<quonet_std_test::TcpClientRecordingFactory> factory =
      std::make_shared<quonet_std_test::TcpClientRecordingFactory>();
  std::shared_ptr<quonet_std::driver::BoundedQueue<InterfaceEntry>> loop_queue =
      std::make_shared<quonet_std::driver::BoundedQueue<InterfaceEntry>>(
          quonet_std::driver::long_lived_queue_executor(), 32);
  std::map<InterfaceId, bool> online;
  std::map<quonet_core::Hash32, quonet_core::IfacIdentity> hearing;
  std::set<quonet_core::Hash32> refusals;
  std::set<InterfaceId> auto_ids;
  AutoconnectState state;
  AutoconnectContext context;

  AutoconnectFixture() {
    state.limit = 2;
    // The map's operator[] inserts false for an unknown id, so a freshly started interface counts
    // as down until a test sets its flag.
    context.is_online = [this](InterfaceId id) { return online[id]; };
    // Ids are handed out from 100 upwards: the first client is 100, the second 101. That keeps
    // them apart from the bootstrap index 3 used further down.
    context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100);
    context.executor = quonet_std::driver::long_lived_queue_executor();
    context.factory = factory;
    context.new_interface_tx = loop_queue;
    context.hearing_ifac = &hearing;
    context.refusal_logged = &refusals;
    context.auto_ids = &auto_ids;
  }
  // Empties the queue without waiting and moves the entries out. A second call therefore returns
  // just what was queued since the first, and the tests rely on this to look at one step at a
  // time.
  std::vector<InterfaceEntry> handed_over() {
    std::vector<InterfaceEntry> out;
    while (auto e = loop_queue->try_receive()) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(AutoconnectFixture, EndpointsNeedAPortAndAnAddress) {
  EXPECT_TRUE(autoconnect_endpoint(record("a", "192.0.2.1", 1, 1)));
  EXPECT_TRUE(autoconnect_endpoint(record("a", "192.0.2.1", 65535, 1)));
  EXPECT_FALSE(autoconnect_endpoint(record("a", "192.0.2.1", 0, 1)));
  EXPECT_FALSE(autoconnect_endpoint(record("a", "192.0.2.1", 65536, 1)));
  EXPECT_FALSE(autoconnect_endpoint(record("a", "", 4242, 1)));
  // Host and port are valid here, so the refusal can come from the type alone.
  auto radio = record("r", "192.0.2.1", 4242, 1);
  radio.type = "VNodeInterface";
  EXPECT_FALSE(autoconnect_endpoint(radio));
  EXPECT_EQ(autoconnect_endpoint(record("a", "hub.example", 4242, 1))->key,
            quonet_std::driver::endpoint_hash("hub.example", true, 4242));
}

TEST_F(AutoconnectFixture, BestTransportRecordsUpToTheLimitAndNamesGoToTheClient) {
  // With transport enabled, the first record is passed over because its transport flag is false.
  // The limit of 2 then takes "named" and "literal" in list order and leaves "third" and "fourth"
  // alone.
  context.transport_enabled = true;
  RecordCapture log;
  std::vector<DiscoveredInterface> records{
      record("not transport", "192.0.2.9", 4009, 9, false), record("named", "hub.example", 4001, 1),
      record("literal", "::1", 4002, 2), record("third", "192.0.2.3", 4003, 3), record("fourth", "192.0.2.4", 4004, 4)};
  // The return value lists the interfaces to tear down, not those started. New clients show up in
  // the factory and in the queue.
  EXPECT_TRUE(autoconnect_pass(state, records, context, 1000.0).empty());
  ASSERT_EQ(factory->clients.size(), 2u);
  EXPECT_EQ(factory->clients[0].name, "autoconnect/named");
  EXPECT_EQ(factory->clients[0].target_host, "hub.example:4001") << "the name is looked up by the client";
  EXPECT_EQ(factory->clients[1].name, "autoconnect/literal");
  // A literal address is parsed up front into `target`, so there is no host text left for the
  // client to resolve.
  EXPECT_FALSE(factory->clients[1].target_host);
  EXPECT_EQ(factory->clients[1].target, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 4002));
  EXPECT_EQ(factory->clients[1].buffer_size, 256u);
  EXPECT_EQ(factory->clients[1].connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(factory->clients[1].max_reconnect_delay, std::chrono::seconds(60));
  auto entries = handed_over();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mode_byte, static_cast<std::uint8_t>(quonet_core::InterfaceMode::Gateway));
  // The pass itself records the ids it started, through the pointer in the context.
  EXPECT_EQ(auto_ids, (std::set<InterfaceId>{100, 101}));
  EXPECT_EQ(
      log.messages_containing("discovery: auto-connecting TCPServerInterface \"named\" at hub.example:4001").size(),
      1u);

  // The same records again: nothing more while both entries stand.
  online[100] = online[101] = true;
  EXPECT_TRUE(autoconnect_pass(state, records, context, 1001.0).empty());
  EXPECT_EQ(factory->clients.size(), 2u);
  // Both interfaces are now online, so the count equals the limit of 2.
  EXPECT_EQ(state.connected, 2u);
}

TEST_F(AutoconnectFixture, ControlCharactersOfADiscoveredNameStayOutOfTheInterfaceName) {
  // What the discovered-name rule keeps: ASCII, controls included.
  const std::string announced = "hub\x1b[31mRED\x1b]0;T\x07\x08\x0b\tx\x7f)";
  const std::vector<DiscoveredInterface> records{record(announced, "192.0.2.1", 4242, 7)};
  EXPECT_TRUE(autoconnect_pass(state, records, context, 1000.0).empty());
  ASSERT_EQ(factory->clients.size(), 1u);
  // In this raw string each escape is plain text, a backslash, an x and two hex digits. The tab
  // also comes out in that form, as \x09. The closing parenthesis of the name is kept, because the
  // literal ends only where a parenthesis is followed by a quote.
  EXPECT_EQ(factory->clients[0].name, R"(autoconnect/hub\x1b[31mRED\x1b]0;T\x07\x08\x0b\x09x\x7f))");
}

TEST_F(AutoconnectFixture, EndpointThatNeverComesUpIsBackedOffUntilItConnects) {
  state.limit = 1;
  const std::vector<DiscoveredInterface> records{record("flaky", "192.0.2.1", 4242, 1)};
  std::vector<double> attempts;
  std::vector<InterfaceId> torn;
  for (double now = 0; now <= 130; now += 1) {
    // A pass does not report what it started, so an attempt is detected by the factory's client
    // list growing.
    const std::size_t before = factory->clients.size();
    for (InterfaceId id : autoconnect_pass(state, records, context, now)) torn.push_back(id);
    if (factory->clients.size() > before) attempts.push_back(now);
  }
  // Seen down at the second pass, torn down 12 s later; each retry follows
  // its teardown by 12 s, then 24 s, then 48 s.
  EXPECT_EQ(attempts, (std::vector<double>{0, 25, 62, 123}));
  // The teardowns fall at 13, 38 and 75. The client started at 123 is first seen down at 124 and
  // would be due at 136, after the loop has ended.
  EXPECT_EQ(torn.size(), 3u);
  EXPECT_EQ(state.backoff.begin()->second.failures, 3u);

  // It connects: the failures are forgotten; a later loss is torn down
  // without back-off and may reconnect at once.
  const InterfaceId live = factory->clients.back().id;
  // This has to happen before 136, when the fourth client would be torn down as a further failure.
  online[live] = true;
  autoconnect_pass(state, records, context, 131);
  EXPECT_TRUE(state.backoff.empty());
  online[live] = false;
  // This pass at 140 is the first to see the loss, so the 12 s run from here and the teardown
  // comes at 152.
  autoconnect_pass(state, records, context, 140);
  EXPECT_EQ(autoconnect_pass(state, records, context, 152), std::vector<InterfaceId>{live});
  EXPECT_TRUE(state.backoff.empty());
  autoconnect_pass(state, records, context, 153);
  // Four clients came from the loop and the fifth is the reconnect. With a back-off of 12 s or
  // more, no new client could have appeared by 153.
  EXPECT_EQ(factory->clients.size(), 5u);
}

TEST_F(AutoconnectFixture, RecordThatLeavesTheListIsTornDown) {
  std::vector<BootstrapInterface> none;
  autoconnect_job(state, none, {record("gone soon", "192.0.2.1", 4242, 1)}, context, 10);
  // The list is empty one second later. The teardown comes at once, without the 12 s allowed to an
  // interface that is down but still listed.
  const auto result = autoconnect_job(state, none, {}, context, 11);
  ASSERT_EQ(result.teardowns.size(), 1u);
  EXPECT_EQ(result.teardowns[0].id, 100u);
  EXPECT_EQ(result.teardowns[0].reason, "auto-connected");
  EXPECT_TRUE(auto_ids.empty());
}

TEST_F(AutoconnectFixture, AccessCodesNeverFailOpen) {
  // Room for all three records, so the limit cannot be what holds "plain" back.
  state.limit = 5;
  RecordCapture log;
  auto advertised = record("advertised", "192.0.2.1", 4001, 1);
  advertised.ifac_netname = "meshnet";
  auto heard = record("heard", "192.0.2.2", 4002, 2);
  auto plain = record("plain", "192.0.2.3", 4003, 3);
  const quonet_core::Bytes other_key{'x'};
  // A hearing-interface entry for the advertised record too: what it
  // advertises wins.
  hearing.emplace(advertised.discovery_hash, *quonet_core::derive_ifac_identity(std::nullopt, other_key, 8));
  hearing.emplace(heard.discovery_hash, *quonet_core::derive_ifac_identity(std::nullopt, other_key, 8));
  context.other_ifac = true;

  // Three passes over the same records, so the log counts of 1 below also show that neither the
  // connects nor the refusal is repeated.
  for (double now : {0.0, 1.0, 2.0}) autoconnect_pass(state, {advertised, heard, plain}, context, now);
  auto entries = handed_over();
  // Entries arrive in record order: "advertised" first, then "heard". "plain" was refused and
  // queued nothing.
  ASSERT_EQ(entries.size(), 2u);
  const quonet_core::Bytes netname{'m', 'e', 's', 'h', 'n', 'e', 't'};
  ASSERT_TRUE(entries[0].ifac);
  EXPECT_EQ(entries[0].ifac->key, quonet_core::derive_ifac_identity(netname, std::nullopt, 16)->key);
  EXPECT_EQ(entries[0].ifac->size, 16u);
  ASSERT_TRUE(entries[1].ifac);
  EXPECT_EQ(entries[1].ifac->size, 8u);
  EXPECT_EQ(log.messages_containing("carries IFAC (advertised by the discovered peer)").size(), 1u);
  EXPECT_EQ(log.messages_containing("carries IFAC (inherited from the hearing interface)").size(), 1u);
  EXPECT_EQ(log.messages_containing("discovery: NOT auto-connecting TCPServerInterface \"plain\" at 192.0.2.3:4003: "
                                    "this node runs IFAC, but the record advertises none and the announce was not "
                                    "heard on an IFAC-protected interface (fail closed)")
                .size(),
            1u);

  // Without any access code on this node, a plain record connects plainly.
  context.other_ifac = false;
  // The earlier refusal of "plain" does not stick: with the same state and the same refusal set,
  // it connects as soon as `other_ifac` is false.
  autoconnect_pass(state, {plain}, context, 3.0);
  entries = handed_over();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ifac);
}

TEST_F(AutoconnectFixture, BootstrapInterfacesLeaveAndComeBack) {
  state.limit = 1;
  std::vector<BootstrapInterface> bootstrap(1);
  bootstrap[0].name = "seed";
  bootstrap[0].index = 3;
  // `attached` holds the ids of the interfaces currently up for this entry. The job empties it
  // when it asks for their teardown.
  bootstrap[0].attached = {3};
  const std::vector<DiscoveredInterface> records{record("hub", "192.0.2.1", 4242, 1)};

  auto r = autoconnect_job(state, bootstrap, records, context, 0);
  EXPECT_TRUE(r.teardowns.empty()) << "nothing is up yet";
  // One auto-connected interface online reaches the limit of 1, and at that point the bootstrap
  // interface gives way.
  online[100] = true;
  r = autoconnect_job(state, bootstrap, records, context, 1);
  ASSERT_EQ(r.teardowns.size(), 1u);
  EXPECT_EQ(r.teardowns[0].id, 3u);
  EXPECT_EQ(r.teardowns[0].reason, "bootstrap-only");
  EXPECT_TRUE(bootstrap[0].attached.empty());

  // The one teardown is the hub, whose record has left the list. The fake flag for 100 is still
  // true, yet re-attachment is asked for, so an interface being torn down no longer counts as
  // online.
  r = autoconnect_job(state, bootstrap, {}, context, 2);
  EXPECT_EQ(r.teardowns.size(), 1u);
  EXPECT_TRUE(r.reattach_bootstrap) << "nothing online and nothing attached";

  RecordCapture log;
  (void)handed_over();
  // Gives the built entry the bootstrap index as its id, so the ids returned by the re-attachment
  // can be compared with 3.
  const BootstrapBuild build = [](std::uint64_t index, const quonet_std::config::InterfaceConfig&) {
    std::vector<InterfaceEntry> out(1);
    out[0].interface_id = index;
    return quonet_std::driver::BuildResult(std::move(out));
  };
  EXPECT_EQ(reattach_bootstrap_interface(bootstrap[0], build, loop_queue), std::vector<InterfaceId>{3});
  // The hub's entry was drained beforehand, so this one is the rebuilt bootstrap interface.
  EXPECT_EQ(handed_over().size(), 1u);
  EXPECT_EQ(log.messages_containing("re-establishing bootstrap-only interface 'seed'").size(), 1u);
  const BootstrapBuild failing = [](std::uint64_t, const quonet_std::config::InterfaceConfig&) {
    return quonet_std::driver::BuildResult(std::unexpected(quonet_std::RuntimeError::io("no route")));
  };
  // A failed build gives an empty id list and a log line instead of an exception.
  EXPECT_TRUE(reattach_bootstrap_interface(bootstrap[0], failing, loop_queue).empty());
  EXPECT_EQ(log.messages_containing("could not re-attach bootstrap-only interface 'seed': ").size(), 1u);
}

TEST_F(AutoconnectFixture, LimitZeroAndI2PRecordsNeverConnect) {
  state.limit = 0;
  std::vector<BootstrapInterface> bootstrap(1);
  bootstrap[0].attached = {3};
  // With limit 0 the job leaves the bootstrap interface alone, although zero online interfaces
  // would already satisfy a limit of zero.
  auto r = autoconnect_job(state, bootstrap, {record("hub", "192.0.2.1", 4242, 1)}, context, 0);
  EXPECT_TRUE(r.teardowns.empty());
  EXPECT_FALSE(r.reattach_bootstrap);
  EXPECT_TRUE(factory->clients.empty());

  // The limit now leaves room, so the type is what keeps the I2P record from connecting. Two
  // passes give one message.
  state.limit = 3;
  RecordCapture log;
  auto i2p = record("garlic", "", 0, 7);
  i2p.type = "I2PInterface";
  for (double now : {0.0, 1.0}) autoconnect_pass(state, {i2p}, context, now);
  EXPECT_TRUE(factory->clients.empty());
  EXPECT_EQ(log.messages_containing("auto-connecting discovered I2P interfaces is not yet implemented").size(), 1u);
}

}  // namespace
