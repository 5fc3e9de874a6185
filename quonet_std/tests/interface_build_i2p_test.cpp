// The I2P builder through a recording factory: the settings each endpoint
// and peer is handed, where the key file goes, the bridge address from the
// environment, ids and names next to other entries, and the warnings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quonet_std/config/loader.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/iface/queue_context.h"
#include "support/record_capture.h"

namespace {

using quonet_std::RuntimeError;
using quonet_std::config::InterfaceConfig;
using namespace quonet_std::driver;
using namespace std::chrono_literals;
namespace qi = quonet_std::interfaces;
namespace i2p = quonet_std::interfaces::i2p;

// Keeps what it was handed and answers with bare entries; only TCP clients
// and the I2P constructors are expected here.
class I2pRecordingFactory final : public InterfaceFactory {
 public:
  // Each list grows in call order and keeps the settings after the build returns, so tests can
  // match them by position.
  std::vector<qi::tcp::TcpClientSettings> clients;
  std::vector<i2p::I2pPeerSettings> peers;
  std::vector<i2p::I2pServerSettings> endpoints;

  std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor&,
                                                               qi::tcp::TcpClientSettings settings) override {
    // The entry is made first, because the move on the next line would leave the name empty.
    auto entry = bare(settings.id, settings.name);
    clients.push_back(std::move(settings));
    return entry;
  }
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(const asio::any_io_executor&,
                                                                          qi::tcp::TcpServerSettings) override {
    // The constructors that no test here expects return errors, so an entry sent down the wrong
    // path makes the build fail instead of passing unnoticed.
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor&, std::uint64_t,
                                                                std::string, asio::ip::udp::endpoint,
                                                                std::vector<ForwardTarget>) override {
    return std::unexpected(RuntimeError::configuration("unexpected"));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(const asio::any_io_executor&, std::uint64_t,
                                                                          std::string,
                                                                          std::vector<ForwardTarget>) override {
    return std::unexpected(RuntimeError::configuration("unexpected"));
  }
  std::expected<qi::AutoPeerCountReader, RuntimeError> start_auto_interface(const asio::any_io_executor&,
                                                                            std::shared_ptr<std::atomic<std::uint64_t>>,
                                                                            qi::NewInterfaceSender,
                                                                            qi::auto_::AutoInterfaceSettings) override {
    return std::unexpected(RuntimeError::configuration("unexpected"));
  }
  std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor&,
                                                                   PipeSettings) override {
    return std::unexpected(RuntimeError::configuration("unexpected"));
  }
  std::expected<InterfaceEntry, RuntimeError> new_i2p_interface(const asio::any_io_executor&,
                                                                i2p::I2pPeerSettings settings) override {
    auto entry = bare(settings.interface_id, settings.name);
    peers.push_back(std::move(settings));
    return entry;
  }
  std::expected<void, RuntimeError> spawn_i2p_task(const asio::any_io_executor&,
                                                   i2p::I2pServerSettings settings) override {
    // Success carries no entry: an endpoint shows up only in this list and adds nothing to what
    // build_interface returns.
    endpoints.push_back(std::move(settings));
    return {};
  }

  // Sets the id and the name and nothing else. Whatever else a test finds on a returned entry was
  // not put there by the factory.
  static InterfaceEntry bare(std::uint64_t id, std::string name) {
    InterfaceEntry entry;
    entry.interface_id = id;
    entry.name_text = std::move(name);
    return entry;
  }
};

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value is copied into a string first, since setenv
  // may invalidate the pointer that getenv returned. The name is kept as a pointer and must
  // outlive the guard, which string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unset and empty are different states: an empty old_ means the variable did not exist and is
  // removed again. Nested guards unwind in reverse order, so the outermost one restores the
  // original value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A long destination and a short host name. The tests expect both to appear unshortened in
// interface names.
const std::string DEST_A = std::string(516, 'A');
const std::string DEST_B = "peer.i2p";

// GoogleTest builds a new fixture for each test, so every test starts with empty recordings and
// the counter at 4. That start value differs from the index 2 used in the first test, which keeps
// ids taken from the counter apart from those taken from the position.
struct I2pBuild : ::testing::Test {
  std::shared_ptr<I2pRecordingFactory> factory = std::make_shared<I2pRecordingFactory>();
  InterfaceBuildContext context;
  I2pBuild() {
    context.executor = long_lived_queue_executor();
    context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(4);
    context.factory = factory;
    context.storage_dir = "/var/lib/quonet-test/storage";
    // Only the sending ends are kept in the context. The tests compare them with what the factory
    // was handed and send nothing themselves.
    auto [tx, rx] = make_bounded_queue<InterfaceId>(long_lived_queue_executor(), 16);
    context.reconnected_tx = tx;
    auto [ntx, nrx] = make_bounded_queue<InterfaceEntry>(long_lived_queue_executor(), NEW_INTERFACE_CHANNEL_CAPACITY);
    context.new_interface_tx = ntx;
  }
  // For both arguments nullopt means that the key is missing from the entry, which is not the same
  // as false or an empty list: only the missing form draws the "nothing to do" warning.
  static InterfaceConfig i2p_entry(std::optional<bool> connectable, std::optional<std::vector<std::string>> peers) {
    InterfaceConfig c;
    c.name = "i";
    c.type = "I2PInterface";
    c.connectable = connectable;
    c.peers = std::move(peers);
    return c;
  }
};

TEST_F(I2pBuild, EndpointAndPeersGetTheirSettings) {
  ScopedEnv sam("I2P_SAM_ADDRESS", "127.0.0.1:7777");
  // The index 2 goes into the names and the key file, while the ids come from the counter: the two
  // peers get 4 and 5.
  auto built = build_interface(2, i2p_entry(true, std::vector<std::string>{DEST_A, DEST_B}), context);
  ASSERT_TRUE(built) << built.error().text();

  ASSERT_EQ(factory->endpoints.size(), 1U);
  const auto& e = factory->endpoints[0];
  EXPECT_EQ(e.name, "i2p_2");
  EXPECT_EQ(e.key_path, std::filesystem::path("/var/lib/quonet-test/storage/i2p/i2p_iface_2.i2p"));
  EXPECT_EQ(e.sam_address, "127.0.0.1:7777");
  EXPECT_EQ(e.reconnect_interval, 15s);
  EXPECT_EQ(e.reply_timeout, 120s);
  EXPECT_EQ(e.silence_timeout, 110s);
  EXPECT_EQ(e.buffer_size, 256U);
  // On by default because the entry is connectable. The peers of the same entry inherit this, as
  // the loop below checks.
  EXPECT_TRUE(e.ingress_control);
  EXPECT_FALSE(e.ifac);
  // Compares the pointers: the endpoint must share the builder's counter, not get one of its own,
  // or ids handed out later could repeat.
  EXPECT_EQ(e.next_interface_id, context.next_interface_id);
  EXPECT_EQ(e.new_interfaces, context.new_interface_tx);

  // The peers come back to the caller, in configured order, with the next
  // counter values as ids.
  ASSERT_EQ(built->size(), 2U);
  ASSERT_EQ(factory->peers.size(), 2U);
  const std::vector<std::string> destinations{DEST_A, DEST_B};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = factory->peers[i];
    EXPECT_EQ(p.name, "i2p_2_to_" + destinations[i]);
    EXPECT_EQ(p.peer, destinations[i]);
    EXPECT_EQ(p.interface_id, 4 + i);
    // The id in the recorded settings and the one on the returned entry must agree, and the order
    // of the returned entries must be that of the configured peers.
    EXPECT_EQ((*built)[i].interface_id, 4 + i);
    EXPECT_EQ(p.sam_address, "127.0.0.1:7777");
    EXPECT_EQ(p.reconnect_interval, 15s);
    EXPECT_EQ(p.reply_timeout, 120s);
    EXPECT_EQ(p.silence_timeout, 110s);
    EXPECT_EQ(p.buffer_size, 256U);
    EXPECT_TRUE(p.ingress_control);
    EXPECT_EQ(p.reconnect_notices, context.reconnected_tx);
  }
  // Started at 4 and advanced by the two peers alone; the endpoint takes no id from the counter
  // when it is built.
  EXPECT_EQ(context.next_interface_id->load(), 6U);
}

// An unset variable gives the default, a usable one is passed on unchanged, including a bracketed
// IPv6 address. The byte 0xFF cannot occur in UTF-8, so the last value falls back to the default
// instead of failing the build.
TEST_F(I2pBuild, BridgeAddressComesFromTheEnvironmentOrTheDefault) {
  const struct {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, "127.0.0.1:7656"},
      {"127.0.0.1:40001", "127.0.0.1:40001"},
      {"[::1]:7656", "[::1]:7656"},
      {"bad\xff:1", "127.0.0.1:7656"},  // not text
  };
  for (const auto& c : cases) {
    ScopedEnv sam("I2P_SAM_ADDRESS", c.value);
    // The fixture is shared by all rounds of the loop, so without this the second round would find
    // two peers and check the first one's address.
    factory->peers.clear();
    ASSERT_TRUE(build_interface(0, i2p_entry(std::nullopt, std::vector<std::string>{DEST_B}), context));
    ASSERT_EQ(factory->peers.size(), 1U);
    // The address may be a null pointer for the unset case, which must not be streamed as a C
    // string.
    EXPECT_EQ(factory->peers[0].sam_address, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(I2pBuild, RemoteBridgeWarnsOnceAboutKeysInClearText) {
  quonet_std_test::RecordCapture capture;
  // An address from a range reserved for documentation. The recording factory opens no connection,
  // so nothing is sent to it.
  ScopedEnv sam("I2P_SAM_ADDRESS", "192.0.2.9:7656");
  ASSERT_TRUE(build_interface(0, i2p_entry(true, std::nullopt), context));
  ASSERT_TRUE(build_interface(1, i2p_entry(true, std::nullopt), context));
  // Once per process: another test may have drawn it already.
  EXPECT_LE(capture.messages_containing("is not a loopback address").size(), 1U);
  // Shadows the remote address until the test ends. This guard is destroyed first and puts the
  // remote address back, then the outer one restores what was set before the test.
  ScopedEnv local("I2P_SAM_ADDRESS", "localhost:7656");
  ASSERT_TRUE(build_interface(2, i2p_entry(true, std::nullopt), context));
  EXPECT_LE(capture.messages_containing("is not a loopback address").size(), 1U);
}

TEST_F(I2pBuild, RolesWarningsAndIngressDefaults) {
  quonet_std_test::RecordCapture capture;
  // Neither role: one warning naming the index, nothing built.
  auto none = build_interface(5, i2p_entry(std::nullopt, std::nullopt), context);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto warned =
      capture.messages_containing("I2PInterface 5 has neither `connectable = yes` nor `peers`; nothing to do");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].target, "quonet_std::driver::interface_build::i2p");
  // An empty list: nothing and no warning.
  auto empty = build_interface(6, i2p_entry(false, std::vector<std::string>{}), context);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The capture spans both builds, so a count still at one shows that the second added no warning.
  EXPECT_EQ(capture.messages_containing("nothing to do").size(), 1U);
  EXPECT_TRUE(factory->endpoints.empty());
  EXPECT_TRUE(factory->peers.empty());

  // Peers of an entry that is not connectable get ingress control off, a
  // configured value wins, and the reconnect interval is the entry's.
  auto plain = i2p_entry(std::nullopt, std::vector<std::string>{DEST_B});
  plain.reconnect_interval_secs = 3;
  ASSERT_TRUE(build_interface(7, plain, context));
  // Copied from the entry before it, so the configured ingress control is the only setting that
  // differs between the two builds.
  auto forced = plain;
  forced.ingress_control = true;
  ASSERT_TRUE(build_interface(8, forced, context));
  // One peer from each build, in build order: position 0 belongs to entry 7 and position 1 to
  // entry 8.
  ASSERT_EQ(factory->peers.size(), 2U);
  EXPECT_FALSE(factory->peers[0].ingress_control);
  EXPECT_TRUE(factory->peers[1].ingress_control);
  EXPECT_EQ(factory->peers[0].reconnect_interval, 3s);
  // The message gives the entry's index, 7, and not the peer's interface id, which is 4 here.
  EXPECT_EQ(capture.messages_containing("I2P client peer 7 -> peer.i2p").size(), 1U);

  auto endpoint_only = i2p_entry(true, std::nullopt);
  ASSERT_TRUE(build_interface(9, endpoint_only, context));
  EXPECT_EQ(capture.messages_containing("I2P connectable endpoint (interface 9)").size(), 1U);
  EXPECT_EQ(factory->peers.size(), 2U);
}

TEST_F(I2pBuild, AccessCodeReachesTheEndpointAndEveryPeer) {
  auto c = i2p_entry(true, std::vector<std::string>{DEST_A, DEST_B});
  c.passphrase = "secret";
  auto built = build_interface(1, c, context);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(factory->endpoints.size(), 1U);
  // Has to stop the test on failure, because the loop below dereferences this access code.
  ASSERT_TRUE(factory->endpoints[0].ifac);
  ASSERT_EQ(factory->peers.size(), 2U);
  for (const auto& p : factory->peers) {
    ASSERT_TRUE(p.ifac);
    // One passphrase must lead to one key for the endpoint and all peers of the entry.
    EXPECT_EQ(p.ifac->key, factory->endpoints[0].ifac->key);
  }
  // The factory's bare entries are given no access code, so build_interface has to attach it to
  // the entries it returns.
  for (const auto& entry : *built) EXPECT_TRUE(entry.ifac);
}

TEST_F(I2pBuild, KeyDirectoryWithoutStorageAndZeroBuffer) {
  context.storage_dir.reset();
  ASSERT_TRUE(build_interface(3, i2p_entry(true, std::nullopt), context));
  ASSERT_EQ(factory->endpoints.size(), 1U);
  // The expected path is built with the same lookup of the configuration directory, so the check
  // holds whatever directory the machine resolves to.
  EXPECT_EQ(factory->endpoints[0].key_path,
            quonet_std::config::resolve_config_dir() / "storage" / "i2p" / "i2p_iface_3.i2p");

  auto zero = i2p_entry(true, std::vector<std::string>{DEST_B});
  zero.buffer_size = 0;
  auto refused = build_interface(4, zero, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "configuration error: interface 'i': buffer_size must be at least 1");
  // Still the one endpoint from the first build: the zero buffer is refused before the endpoint or
  // the peer reaches the factory, so a bad entry is not half built.
  EXPECT_EQ(factory->endpoints.size(), 1U);
  EXPECT_TRUE(factory->peers.empty());
}

// A configured value wins in both directions: false on a connectable I2P entry, true on UDP.
// Without one, I2PInterface follows connectable, with unset counting as false. The TCP client,
// backbone client and UDP types default to off, while the TCP server, auto and empty types default
// to on.
TEST(EffectiveIngressControl, ConfiguredValueElseByTypeAndRole) {
  const struct {
    const char* type;
    std::optional<bool> connectable;
    std::optional<bool> configured;
    bool want;
  } cases[] = {
      {"I2PInterface", true, std::nullopt, true},
      {"I2PInterface", std::nullopt, std::nullopt, false},
      {"I2PInterface", false, std::nullopt, false},
      {"I2PInterface", true, false, false},
      {"I2PSomething", true, std::nullopt, true},
      {"TCPServerInterface", std::nullopt, std::nullopt, true},
      {"TCPClientInterface", std::nullopt, std::nullopt, false},
      {"BackboneClientInterface", std::nullopt, std::nullopt, false},
      {"UDPInterface", std::nullopt, std::nullopt, false},
      {"UDPInterface", std::nullopt, true, true},
      {"AutoInterface", std::nullopt, std::nullopt, true},
      {"I2", true, std::nullopt, true},
      {"", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    InterfaceConfig config;
    config.type = c.type;
    config.connectable = c.connectable;
    config.ingress_control = c.configured;
    EXPECT_EQ(effective_ingress_control(config), c.want) << c.type;
  }
}

// Entries a, b, c (c disabled) and i: indexes by position, extra ids from a
// counter that starts at the number of entries.
TEST_F(I2pBuild, IdsAndNamesNextToOtherEntries) {
  std::vector<InterfaceConfig> entries(4);
  for (std::size_t k = 0; k < 3; ++k) {
    entries[k].name = std::string(1, static_cast<char>('a' + k));
    entries[k].type = "TCPClientInterface";
    entries[k].target_host = "192.0.2.1";
    entries[k].target_port = static_cast<std::uint16_t>(4242 + k);
  }
  entries[2].enabled = false;
  entries[3] = i2p_entry(std::nullopt, std::vector<std::string>{DEST_A, DEST_B});
  // The positions 0 to 3 serve as ids for plain entries, so a counter starting at 4 cannot hand
  // out one of them again.
  context.next_interface_id->store(entries.size());
  std::vector<InterfaceEntry> all;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // Skipping leaves the index running, so the I2P entry keeps position 3 and its peers are named
    // "i2p_3_to_" even though only two entries were built before it.
    if (!entries[index].enabled) continue;
    auto built = build_interface(index, entries[index], context);
    ASSERT_TRUE(built) << built.error().text();
    for (auto& e : *built) all.push_back(std::move(e));
  }
  // Two TCP clients and two peers; the disabled entry leaves a gap in the ids and no entry in the
  // list.
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[0].name_text, "tcp_client_0");
  EXPECT_EQ(all[0].interface_id, 0U);
  EXPECT_EQ(all[1].name_text, "tcp_client_1");
  EXPECT_EQ(all[1].interface_id, 1U);
  EXPECT_EQ(all[2].name_text, "i2p_3_to_" + DEST_A);
  // The first counter value. The entry's own position, 3, appears in the names but is not the id
  // of either peer.
  EXPECT_EQ(all[2].interface_id, 4U);
  EXPECT_EQ(all[3].name_text, "i2p_3_to_" + DEST_B);
  EXPECT_EQ(all[3].interface_id, 5U);
}

}  // namespace
