// Interface discovery as the runtime runs it: adverts built from the
// configuration, the announce handler and the record store, read back by
// Python's msgpack and by the RPC listing.

#include "quonet_std/services/discovery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/core_holder.h"
#include "quonet_std/rpc/dispatch.h"
#include "support/core_holder.h"
#include "support/record_capture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_std::services;
using quonet_core::Bytes;
using quonet_std::config::InterfaceConfig;
using quonet_std::driver::NodeCoreHolder;
using quonet_std_test::RecordCapture;
using quonet_std_test::TempDir;
namespace qd = quonet_core::discovery;

// The tests below leave the argument out, so each of their cores runs with enable_transport set.
std::shared_ptr<NodeCoreHolder> make_core(bool transport = true) {
  quonet_core::transport::TransportConfig config;
  config.enable_transport = transport;
  return quonet_std_test::compact_core_holder(config);
}

// Fills in just what a TCP server needs to qualify for an advert. The port is optional so that a
// test can pass nullopt and get an entry that does not qualify; the other settings keep their
// defaults until a test changes them.
InterfaceConfig server(std::string name, std::string ip, std::optional<std::uint16_t> port) {
  InterfaceConfig c;
  c.name = std::move(name);
  c.type = "TCPServerInterface";
  c.discoverable = true;
  c.listen_ip = std::move(ip);
  c.listen_port = port;
  return c;
}

// The mask drops the file type bits, so a private regular file compares equal to 0600 and not to
// 0100600. A failed stat is reported and yields 0, since st starts zeroed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A stamp's value is its count of leading zero bits, as the Python check below computes it. A cost
// of 6 therefore takes about 64 tries on average, against about 16384 for a cost of 14, which
// keeps tests that only need some stamp quick.
DiscoveryStampPolicy quick_stamps() {
  DiscoveryStampPolicy p;
  p.cost = 6;
  return p;
}

TEST(DiscoveryAdvertising, IntervalsAndWhatEachTypeOffers) {
  struct Case {
    std::optional<std::uint64_t> announce_interval;
    std::optional<std::uint64_t> explicit_secs;
    std::uint64_t want;
  };
  // announce_interval counts minutes: 2 would give 120 seconds and is raised to 300, while 10
  // gives 600. Seconds set explicitly win over it and are not raised, so 30 stays 30. With neither
  // set the interval is six hours, 21600 seconds.
  for (const Case& c : {Case{2, {}, 300}, Case{10, {}, 600}, Case{10, 30, 30}, Case{{}, {}, 21600}}) {
    InterfaceConfig cfg;
    cfg.announce_interval = c.announce_interval;
    cfg.discovery_announce_interval_secs = c.explicit_secs;
    EXPECT_EQ(discovery_announce_interval(cfg), c.want);
  }

  // The capture spans the calls below up to the client case, so the check that no "not
  // discoverable" message came covers the server without a port and the radio without a coding
  // rate too. A missing setting is passed over without that message, which is kept for types that
  // cannot be advertised.
  RecordCapture log;
  auto info = discovery_info_from_config(server("s", "192.0.2.1", 4242));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reachable_on, "192.0.2.1");
  EXPECT_EQ(info->port, 4242u);
  // A wildcard listen address tells a peer nothing about where to connect, so the configured
  // reachable_on has to take its place in the advert.
  auto reachable = server("s", "0.0.0.0", 4242);
  reachable.reachable_on = "node.example";
  EXPECT_EQ(discovery_info_from_config(reachable)->reachable_on, "node.example");
  EXPECT_FALSE(discovery_info_from_config(server("s", "192.0.2.1", std::nullopt)));
  InterfaceConfig radio;
  radio.type = "VNodeInterface";
  radio.frequency = 868000000;
  radio.bandwidth = 125000;
  radio.spreading_factor = 8;
  EXPECT_FALSE(discovery_info_from_config(radio)) << "a radio without coding rate";
  radio.coding_rate = 5;
  EXPECT_EQ(discovery_info_from_config(radio)->coding_rate, 5u);
  EXPECT_TRUE(log.messages_containing("not discoverable").empty());
  InterfaceConfig client;
  client.type = "TCPClientInterface";
  EXPECT_FALSE(discovery_info_from_config(client));
  EXPECT_EQ(log.messages_containing("discovery: interface type TCPClientInterface is not discoverable, skipping").size(),
            1u);
}

TEST(DiscoveryAdvertising, StartRefusesToPublishSecretsInTheClearAndTicksOneAtATime) {
  auto holder = make_core();
  RecordCapture log;
  DiscoveryAdvertisingSettings settings;
  settings.stamp_policy = quick_stamps();
  // A period of 0 is raised to 1 second, which check_period_secs and the logged "every 1s" both
  // show below.
  settings.discovery_job_interval_secs = 0;
  settings.interface_configs = {server("a", "192.0.2.1", 1001), server("b", "192.0.2.2", 1002),
                                server("c", "192.0.2.3", 1003)};
  // Publishing the access settings without encryption would put the network name and passphrase in
  // a readable announce, so this entry must be refused as a whole and not advertised with those
  // fields left out.
  auto leaky = server("Leaky Hub", "192.0.2.9", 1009);
  leaky.publish_ifac = true;
  leaky.networkname = "meshnet";
  leaky.passphrase = "hunter2-secret";
  settings.interface_configs.push_back(leaky);
  // The settings carry no network identity to encrypt with. The entry has to be skipped; sending
  // it unencrypted would go against its own configuration.
  auto wants_encryption = server("sealed", "192.0.2.8", 1008);
  wants_encryption.discovery_encrypt = true;
  settings.interface_configs.push_back(wants_encryption);
  auto disabled = server("off", "192.0.2.7", 1007);
  disabled.enabled = false;
  settings.interface_configs.push_back(disabled);

  auto advertiser = start_discovery_advertising(holder->core, settings, quonet_core::system_random());
  ASSERT_TRUE(advertiser);
  // Six entries were configured; the leaky, the sealed and the disabled one fall away, which
  // leaves the three plain servers at indices 0 to 2.
  EXPECT_EQ(advertiser->adverts.size(), 3u);
  EXPECT_EQ(advertiser->check_period_secs, 1u);
  EXPECT_EQ(log.messages_containing("Leaky Hub").size(), 1u);
  EXPECT_EQ(log.messages_containing("publish_ifac without discovery_encrypt").size(), 1u);
  // The refusal names the interface so that an operator can find it, but the passphrase must not
  // reach a log message, so each captured entry is searched for part of it.
  for (const auto& e : log.entries()) EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  EXPECT_EQ(log.messages_containing("discovery: interface TCPServerInterface requests discovery_encrypt but no "
                                    "network_identity is configured, skipping")
                .size(),
            1u);
  EXPECT_EQ(log.messages_containing("discovery: self-advertising 3 interface(s) on vnstransport.discovery.interface "
                                    "every 1s")
                .size(),
            1u);
  {
    // The block ends the lock before the ticks below, which are handed the same core.
    auto core = quonet_std::lock_or_recover(holder->core);
    ASSERT_TRUE(core->destinations.contains(advertiser->destination_hash));
    EXPECT_EQ(core->destinations.at(advertiser->destination_hash).full_name, DISCOVERY_FULL_NAME);
  }

  // All three are due at once; one announce per tick, none twice.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::size_t> order;
  for (int tick = 0; tick < 3; ++tick) {
    // Asked just ahead of the tick and with the same time, this names the advert the tick is about
    // to announce. A different index on the next pass shows that the tick recorded the last one as
    // sent.
    const auto due = due_discovery_advert(advertiser->adverts, t0);
    ASSERT_TRUE(due);
    order.push_back(*due);
    ASSERT_TRUE(discovery_advertise_tick(*advertiser, holder->core, t0));
  }
  // Among adverts that are equally due, the one with the highest index goes first.
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 0}));
  // None of the servers sets an interval, so the default of 21600 seconds applies and nothing is
  // due after 100. At exactly 21600 all three are due again, so the limit itself counts, and the
  // tie falls to index 2 as before.
  EXPECT_FALSE(discovery_advertise_tick(*advertiser, holder->core, t0 + std::chrono::seconds(100)));
  EXPECT_EQ(due_discovery_advert(advertiser->adverts, t0 + std::chrono::seconds(21600)), 2u);
}

// The destination may be registered only once some advert qualifies; otherwise a node with nothing
// to offer would be left holding a discovery destination. Here the single entry lacks its port.
TEST(DiscoveryAdvertising, NothingQualifiesNoDestination) {
  auto holder = make_core();
  DiscoveryAdvertisingSettings settings;
  settings.interface_configs = {server("no port", "192.0.2.1", std::nullopt)};
  EXPECT_FALSE(start_discovery_advertising(holder->core, settings, quonet_core::system_random()));
  EXPECT_TRUE(quonet_std::lock_or_recover(holder->core)->destinations.empty());
}

TEST(DiscoveryAdvertising, StampTriesAreBounded) {
  DiscoveryStampPolicy impossible;
  // Meeting a cost of 200 would take about 2^200 tries, so the search ends after 50 and returns
  // nothing instead of a weaker stamp. A cost of 257 cannot be met at all, since a SHA-256 digest
  // has 256 bits.
  impossible.cost = 200;
  impossible.max_tries = 50;
  const Bytes packed{0x80};
  EXPECT_FALSE(generate_discovery_stamp(packed, impossible, quonet_core::system_random()));
  impossible.cost = 257;
  EXPECT_FALSE(generate_discovery_stamp(packed, impossible, quonet_core::system_random()));
}

// An announce event as the node reports one from `identity`'s discovery destination.
quonet_core::node::event::AnnounceReceived discovery_announce(const quonet_core::Identity& identity, Bytes app_data,
                                                             quonet_core::InterfaceId interface) {
  quonet_core::node::event::AnnounceReceived e;
  // The name hash, public key and destination hash must belong together: the destination hash is
  // derived from the name hash and the identity's own hash, as a real announce would have it.
  e.announce.name_hash = quonet_core::name_hash("vnstransport", {"discovery", "interface"});
  e.announce.public_key = quonet_core::get_public_key(identity);
  e.announce.destination_hash = quonet_core::destination_hash_from_name_hash(e.announce.name_hash, identity.hash());
  e.announce.app_data = std::move(app_data);
  e.interface = interface;
  return e;
}

TEST(DiscoveryReceiving, StoresPrivatelyAndPythonReadsTheRecordAndItsStamp) {
  TempDir dir;
  auto holder = make_core();
  const auto peer = quonet_core::generate_identity(quonet_core::system_random());
  AdvertisedInterface info;
  info.type = "TCPServerInterface";
  info.name = "Hub A";
  info.reachable_on = "127.0.0.1";
  info.port = 4242;
  // The real cost: the stored value is checked against it below.
  const auto app_data = build_discovery_app_data(info, peer.hash(), true, nullptr, quonet_core::system_random());
  ASSERT_TRUE(app_data);

  // Wall-clock times: the RPC listing below judges expiry by the real clock.
  const double t0 = now_secs_f64() - 1000;
  DiscoveryReceiver receiver;
  receiver.storage_dir = dir.path();
  quonet_core::transport::IfacTable ifac;
  // Only interface 7 has an access identity in this table. The first announce comes in through it,
  // and hearing_ifac then holds the record's hash.
  ifac.emplace(7, *quonet_core::derive_ifac_identity(std::nullopt, quonet_core::ByteView(Bytes{'k', 'e', 'y'}), 16));
  RecordCapture log;
  handle_discovery_announce(receiver, holder->core, discovery_announce(peer, *app_data, 7), ifac, t0);
  const auto first = list_discovered_interfaces(dir.path(), t0);
  ASSERT_EQ(first.size(), 1u);
  // heard_count counts repeats, so the first hearing leaves it at 0 and the second makes it 1.
  EXPECT_EQ(first[0].heard_count, 0u);
  EXPECT_EQ(first[0].discovered, first[0].last_heard);
  EXPECT_EQ(first[0].hops, 1u);
  EXPECT_EQ(receiver.hearing_ifac.count(first[0].discovery_hash), 1u);

  // The same advert through another interface has the same discovery hash, so it updates the
  // stored record and adds none: last_heard moves to t0 + 500 while discovered stays at t0.
  handle_discovery_announce(receiver, holder->core, discovery_announce(peer, *app_data, 3), {}, t0 + 500);
  const auto again = list_discovered_interfaces(dir.path(), t0 + 500);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].heard_count, 1u);
  EXPECT_EQ(again[0].discovered, t0);
  EXPECT_EQ(again[0].last_heard, t0 + 500);

  const auto records = discovery_record_dir(dir.path());
  const auto file = records / qd::hex_encode(again[0].discovery_hash);
  // The file is named after the 32-byte discovery hash in hex, two characters a byte.
  EXPECT_EQ(file.filename().string().size(), 64u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(records), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 1) << "a temporary file stayed";

  // Recomputes the stamp independently of the C++ code. The app data is one leading byte, the
  // packed map and a 32-byte stamp. Twenty HKDF-SHA256 outputs of 256 bytes, each salted with its
  // round number, form a 5120-byte block that is hashed together with the stamp. The value is the
  // number of leading zero bits: a digest with a bit_length of 242 gives 256 - 242 = 14. The
  // script splits its input on whitespace, so the record's path must contain none.
  auto py = quonet_std_test::run_python_code(
      "import hashlib, hmac, msgpack, sys\n"
      "path, app = sys.stdin.read().split()\n"
      "rec = msgpack.unpackb(open(path, 'rb').read(), raw=False)\n"
      "app = bytes.fromhex(app)\n"
      "packed, stamp = app[1:-32], app[-32:]\n"
      "material = hashlib.sha256(packed).digest()\n"
      "def hkdf(ikm, salt, n):\n"
      "    prk = hmac.new(salt, ikm, hashlib.sha256).digest(); out = b''; t = b''; i = 1\n"
      "    while len(out) < n:\n"
      "        t = hmac.new(prk, t + bytes([i]), hashlib.sha256).digest(); out += t; i += 1\n"
      "    return out[:n]\n"
      "wb = b''.join(hkdf(material, hashlib.sha256(material + msgpack.packb(j)).digest(), 256) for j in range(20))\n"
      "value = 256 - int.from_bytes(hashlib.sha256(wb + stamp).digest(), 'big').bit_length()\n"
      "assert rec['stamp'] == stamp, 'stamp differs'\n"
      "assert rec['value'] == value, (rec['value'], value)\n"
      "assert value >= 14, value\n"
      "print(rec['reachable_on'], rec['port'], rec['heard_count'], rec['type'])\n",
      file.string() + " " + quonet_core::to_hex(*app_data));
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "127.0.0.1 4242 1 TCPServerInterface\n");

  // Tampered data is dropped at debug level and stores nothing new.
  Bytes broken = *app_data;
  // Byte 5 lies in the packed part, behind the leading byte, so the stamp made for the original
  // bytes no longer fits.
  broken[5] ^= 0x40;
  handle_discovery_announce(receiver, holder->core, discovery_announce(peer, broken, 3), {}, t0 + 600);
  // Interface 3 stays unregistered and interface 4 gets a name, so the two failures show both
  // forms of the log's iface field.
  quonet_std::lock_or_recover(holder->core)->transport.register_interface(4, "Backbone");
  handle_discovery_announce(receiver, holder->core, discovery_announce(peer, broken, 4), {}, t0 + 600);
  const auto failed = log.messages_containing("failed validation");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].message.ends_with(" iface=iface:3")) << failed[0].message << ": an interface without a name";
  EXPECT_TRUE(failed[1].message.ends_with(" iface=Backbone")) << failed[1].message;
  EXPECT_EQ(list_discovered_interfaces(dir.path(), t0 + 600)[0].last_heard, t0 + 500);

  // The RPC listing reads the same store, through the listing the services
  // give the RPC server.
  quonet_std::rpc::RpcHandlerContext context;
  context.storage_dir = dir.path();
  context.discovered_interfaces = quonet_std::services::discovered_interfaces_value;
  // The lock guard is a temporary that lives to the end of the statement, so the core stays locked
  // until the reply is built.
  const auto listing = quonet_std::rpc::rpc_reply_value(
      *quonet_std::lock_or_recover(holder->core),
      quonet_std::rpc::RpcRequest{.kind = quonet_std::rpc::RpcRequestKind::GetDiscoveredInterfaces}, context);
  ASSERT_EQ(listing.get_items()->size(), 1u);
}

// The tag fills the whole discovery hash, which gives each record its own file name, and it also
// sets the port: tag 4 gives 4004. One time serves for discovered, received and last_heard.
DiscoveredInterface stored(std::string name, std::uint32_t value, double last_heard, std::uint8_t tag) {
  DiscoveredInterface r;
  r.type = "TCPServerInterface";
  r.name = std::move(name);
  r.value = value;
  r.last_heard = last_heard;
  r.discovered = last_heard;
  r.received = last_heard;
  r.reachable_on = "192.0.2.1";
  r.port = 4000 + tag;
  r.transport_id = std::string(32, 'a');
  r.network_id = std::string(32, 'b');
  r.discovery_hash.fill(tag);
  return r;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next listing reads it whole.
void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(DiscoveryStore, ListingSortsExpiresAndWarnsOncePerCorruptFile) {
  TempDir dir;
  const auto records = discovery_record_dir(dir.path());
  std::filesystem::create_directories(records);
  const double now = 10'000'000.0;
  // Writes the record straight into the store, past the receiver, so a test can choose its value
  // and age. The name has to be the hash in hex, as the receiver would name it.
  const auto put = [&](const DiscoveredInterface& r) {
    write_bytes(records / qd::hex_encode(r.discovery_hash), qd::pack_discovered_interface(r));
  };
  put(stored("old but strong", 30, now - 2 * 86400, 1));
  put(stored("fresh weak", 14, now - 10, 2));
  put(stored("fresh strong", 20, now - 100, 3));
  put(stored("fresh strong newer", 20, now - 50, 4));
  put(stored("expired", 40, now - 8 * 86400, 5));
  write_bytes(records / "garbage", Bytes{0x01, 0x02});
  write_bytes(records / "partial.tmp", Bytes{0x03});
  write_bytes(records / "huge", Bytes(DISCOVERY_RECORD_MAX_SIZE + 10, 0x90));

  RecordCapture log;
  auto listed = list_discovered_interfaces(dir.path(), now);
  std::vector<std::string> names;
  for (const auto& r : listed) names.push_back(r.name);
  // Status ranks first, then value, then the latest last_heard. The record with value 30 comes
  // last because two days of silence make it "unknown", and the two records with value 20 are
  // ordered by age, 50 seconds before 100.
  EXPECT_EQ(names, (std::vector<std::string>{"fresh strong newer", "fresh strong", "fresh weak", "old but strong"}));
  EXPECT_EQ(discovered_interface_status(listed.back(), now).text, "unknown");
  EXPECT_EQ(discovered_interface_status(listed.back(), now).code, 100);
  // Listing also deletes: the record unheard for eight days is gone from disk. Only the tag
  // matters in this call, since it alone decides the file name.
  EXPECT_FALSE(std::filesystem::exists(records / qd::hex_encode(stored("", 0, 0, 5).discovery_hash)));
  // The two are "garbage" and the file over the size limit. The .tmp file is passed over without a
  // word, as it may be a write still under way.
  EXPECT_EQ(log.messages_containing("discovery: corrupt record").size(), 2u);
  EXPECT_TRUE(log.messages_containing("partial.tmp").empty());

  list_discovered_interfaces(dir.path(), now);
  EXPECT_EQ(log.messages_containing("discovery: corrupt record").size(), 2u) << "warned twice";
  std::filesystem::remove(records / "garbage");
  // This listing is what notices that the file is gone. Without it the file put back below would
  // still count as already warned about.
  list_discovered_interfaces(dir.path(), now);
  write_bytes(records / "garbage", Bytes{0x01, 0x02});
  list_discovered_interfaces(dir.path(), now);
  EXPECT_EQ(log.messages_containing("garbage, skipping").size(), 2u) << "a corrupt file that came back";

  // The front record is "fresh strong newer" with tag 4, hence port 4004. An unset latitude is
  // still listed, as none, while an unset ifac_netkey is left out of the map.
  const auto value = encode_discovered_interface(listed.front(), now);
  const auto* map = value.get_dict();
  ASSERT_NE(map, nullptr);
  const auto at = [&](const char* key) { return map->at(quonet_std::rpc::RpcValue::string(key)); };
  EXPECT_EQ(at("status"), quonet_std::rpc::RpcValue::string("available"));
  EXPECT_EQ(at("status_code"), quonet_std::rpc::RpcValue::i64(1000));
  EXPECT_EQ(at("port"), quonet_std::rpc::RpcValue::i64(4004));
  EXPECT_EQ(at("latitude"), quonet_std::rpc::RpcValue::none());
  EXPECT_FALSE(map->contains(quonet_std::rpc::RpcValue::string("ifac_netkey")));
  // Four days without an announce give code 0, below the 100 of the two-day record and the 1000 of
  // a fresh one.
  const auto stale = stored("stale", 1, now - 4 * 86400, 9);
  EXPECT_EQ(discovered_interface_status(stale, now).code, 0);
}

}  // namespace
