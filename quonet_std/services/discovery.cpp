/*
 * Advertises this node's own interfaces and keeps records of those announced by others.
 * start_discovery_advertising prepares each advert once, and discovery_advertise_tick later sends
 * whichever is due. On the other side handle_discovery_announce validates an announce and writes
 * it to a record file, which list_discovered_interfaces reads back, sorted, for callers and for
 * the RPC reply. The two sides share the aspect names; receiving and listing meet only in the
 * record directory. The core's lock is taken for short steps and not held over stamp work or file
 * access.
 */
#include "quonet_std/services/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quonet_core/destination.h"
#include "quonet_core/discovery/stamp.h"
#include "quonet_core/fnv1a.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/config/interface_types.h"

namespace quonet_std::services {

namespace {

namespace log = quonet_core::log;
namespace qd = quonet_core::discovery;
using quonet_core::Bytes;

// Used both to create the destination that is advertised on and to recognise announces for it, so
// the two sides cannot drift apart. Built once, on first use.
const std::vector<std::string>& discovery_aspects() {
  static const std::vector<std::string> aspects{"discovery", "interface"};
  return aspects;
}

// The record file's bytes, at most the cap: an error text when it cannot be
// read, the bytes read otherwise (more than the cap means the file is larger).
std::expected<Bytes, std::string> read_record_capped(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps it from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file that is checked is the file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // One byte above the cap is enough to tell a file that is too large from one that just fits;
  // decode_record refuses the longer result.
  Bytes out(DISCOVERY_RECORD_MAX_SIZE + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    // A read may return less than was asked for, so the loop goes on until the end of the file or
    // a full buffer.
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

std::optional<DiscoveredInterface> decode_record(const Bytes& bytes) {
  if (bytes.size() > DISCOVERY_RECORD_MAX_SIZE) return std::nullopt;
  return qd::unpack_discovered_interface(bytes);
}

// Only tells corrupt files apart for the warning memory. Of a file above the cap just the bytes
// that were read are hashed, and files with equal content share one hash.
std::uint64_t content_hash(const Bytes& bytes) {
  return quonet_core::Fnv1a64{}.u64_le(bytes.size()).bytes(bytes).value();
}

// The corrupt files of the last listing, by content, so that each is warned
// about once while it stays.
struct CorruptRecordMemory {
  // The memory is one per process, so listings on different threads meet here.
  std::mutex mutex;
  std::set<std::uint64_t> warned;
};
CorruptRecordMemory& corrupt_record_memory() {
  static CorruptRecordMemory memory;
  return memory;
}

// RPC integers are signed: a value above the signed maximum is held at that maximum, where a plain
// cast would turn it negative.
rpc::RpcValue discovery_int(std::uint64_t v) {
  return rpc::RpcValue::i64(v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(v));
}

rpc::RpcValue discovery_opt_float(const std::optional<double>& v) {
  return v ? rpc::RpcValue::f64(*v) : rpc::RpcValue::none();
}

}  // namespace

std::filesystem::path discovery_record_dir(const std::filesystem::path& storage_dir) {
  return storage_dir / "discovery" / "interfaces";
}

// ---- advertising ----

std::optional<AdvertisedInterface> discovery_info_from_config(const config::InterfaceConfig& config) {
  // A record with a required field missing is dropped without a log line; only an unsupported type
  // is reported here.
  AdvertisedInterface info;
  info.type = config.type;
  info.name = config.discovery_name;
  if (config.type == config::TCP_SERVER_TYPE || config.type == "BackboneInterface") {
    // An explicitly configured address wins; the listen address stands in for it when there is
    // none.
    info.reachable_on = config.reachable_on ? config.reachable_on : config.listen_ip;
    if (!info.reachable_on || !config.listen_port) return std::nullopt;
    info.port = *config.listen_port;
  } else if (config.type == config::VNODE_TYPE) {
    if (!config.frequency || !config.bandwidth || !config.spreading_factor || !config.coding_rate) return std::nullopt;
    info.frequency = *config.frequency;
    info.bandwidth = *config.bandwidth;
    info.spreading_factor = *config.spreading_factor;
    info.coding_rate = *config.coding_rate;
  } else {
    log::messagef(DISCOVERY_LOG, log::Level::Warn, "discovery: interface type {} is not discoverable, skipping",
                  config.type);
    return std::nullopt;
  }
  // Without publish_ifac the network name and passphrase stay out of the advert even when they are
  // configured.
  if (config.publish_ifac) {
    info.publish_ifac = true;
    info.ifac_netname = config.networkname;
    info.ifac_netkey = config.passphrase;
  }
  return info;
}

// The setting in seconds is taken as it is, without the lower bound. The older setting counts
// minutes, so 10 becomes 600 seconds, and is then raised to the minimum if it is below it. With
// neither set the default applies.
std::uint64_t discovery_announce_interval(const config::InterfaceConfig& config) {
  if (config.discovery_announce_interval_secs) return *config.discovery_announce_interval_secs;
  if (config.announce_interval) {
    const std::uint64_t minutes = *config.announce_interval;
    // Compared before multiplying, since a product that wrapped round would give a short interval
    // for a huge setting.
    const std::uint64_t secs =
        minutes > std::numeric_limits<std::uint64_t>::max() / 60 ? std::numeric_limits<std::uint64_t>::max() : minutes * 60;
    return std::max(secs, DISCOVERY_MIN_ANNOUNCE_INTERVAL_SECS);
  }
  return DISCOVERY_DEFAULT_INTERVAL_SECS;
}

// A proof of work by trial: random stamps are drawn until one is worth at least policy.cost. The
// result is empty when the cost is above the allowed maximum or when max_tries draws have all
// failed, so callers must expect failure even for good data.
std::optional<qd::GeneratedStamp> generate_discovery_stamp(quonet_core::ByteView packed,
                                                           const DiscoveryStampPolicy& policy,
                                                           quonet_core::RandomSource& random) {
  if (policy.cost > qd::STAMP_MAX_COST) return std::nullopt;
  const quonet_core::Hash32 material = quonet_core::full_hash(packed);
  // Depends only on the packed data and the rounds, so it is made once for all tries. A stamp
  // belongs to exactly these bytes: changing the data afterwards calls for a new one.
  const Bytes workblock = qd::stamp_workblock(material, policy.rounds);
  qd::GeneratedStamp out;
  for (std::uint64_t tries = 0; tries < policy.max_tries; ++tries) {
    random.fill(out.stamp);
    const std::uint32_t value = qd::stamp_value(workblock, out.stamp);
    if (value >= policy.cost) {
      out.value = value;
      return out;
    }
  }
  return std::nullopt;
}

// The order matters: the stamp is worked out over the plain packed data, appended to it, and the
// two are sealed together. Callers pass a null network_identity for an interface that does not ask
// for encryption. A failure in any step that can report one gives no data.
std::optional<Bytes> build_discovery_app_data(const AdvertisedInterface& info, const quonet_core::Hash16& transport_id,
                                              bool transport, const quonet_core::Identity* network_identity,
                                              quonet_core::RandomSource& random, const DiscoveryStampPolicy& policy) {
  auto packed = qd::pack_discovery_announce_data(info, transport_id, transport);
  if (!packed) return std::nullopt;
  const auto stamp = generate_discovery_stamp(*packed, policy, random);
  if (!stamp) return std::nullopt;
  Bytes body = std::move(*packed);
  body.insert(body.end(), stamp->stamp.begin(), stamp->stamp.end());
  return qd::seal_discovery_announce_body(body, network_identity, random);
}

std::optional<DiscoveryAdvertiser> start_discovery_advertising(driver::SharedCore& core,
                                                               const DiscoveryAdvertisingSettings& settings,
                                                               quonet_core::RandomSource& random) {
  struct Candidate {
    AdvertisedInterface info;
    // Points into settings.interface_configs, so a candidate is good only while the settings live;
    // none leaves this function.
    const config::InterfaceConfig* config;
  };
  std::vector<Candidate> candidates;
  for (const config::InterfaceConfig& config : settings.interface_configs) {
    if (!config.enabled || !config.discoverable) continue;
    auto info = discovery_info_from_config(config);
    if (!info) continue;
    // Published access-code secrets travel only encrypted: an interface that
    // would hand them to every listener is not advertised at all.
    if (config.publish_ifac && !config.discovery_encrypt) {
      log::messagef(DISCOVERY_LOG, log::Level::Error,
                    "discovery: interface {} sets publish_ifac without discovery_encrypt; not advertising it",
                    config.name.empty() ? config.type : config.name);
      continue;
    }
    candidates.push_back({std::move(*info), &config});
  }
  // Nothing has been locked or registered yet, so a node without discoverable interfaces leaves
  // the core untouched.
  if (candidates.empty()) return std::nullopt;

  std::optional<quonet_core::Identity> transport_identity;
  quonet_core::Hash16 transport_id{};
  bool transport = false;
  {
    // What is needed from the core is copied out here, so the identity and id stay usable after
    // the lock is gone.
    auto guard = lock_or_recover(core);
    transport_identity = guard->transport.identity;
    transport_id = guard->transport.transport_id;
    transport = guard->transport.config.enable_transport;
  }
  // A configured network identity owns the destination and so speaks for the announces; otherwise
  // the node's transport identity does.
  const quonet_core::Identity& owner = settings.network_identity ? *settings.network_identity : *transport_identity;
  auto destination = quonet_core::create_destination(owner, quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, DISCOVERY_APP_NAME,
                                                     discovery_aspects());
  if (!destination) {
    log::messagef(DISCOVERY_LOG, log::Level::Error, "discovery: failed to build discovery destination: {}",
                  quonet_core::display_text(destination.error()));
    return std::nullopt;
  }
  DiscoveryAdvertiser advertiser;
  advertiser.destination_hash = destination->destination_hash;
  // A configured interval of 0 becomes one second, so the period is never zero.
  advertiser.check_period_secs = std::max<std::uint64_t>(settings.discovery_job_interval_secs, 1);
  // The hash was copied into the advertiser above because the destination is moved away here.
  // Later ticks announce by that hash, so the destination has to be registered before the first of
  // them.
  lock_or_recover(core)->register_destination(std::move(*destination));

  // The stamps take a while: worked out with no lock held.
  for (const Candidate& c : candidates) {
    const config::InterfaceConfig& config = *c.config;
    if (config.discovery_encrypt && !settings.network_identity) {
      log::messagef(DISCOVERY_LOG, log::Level::Error,
                    "discovery: interface {} requests discovery_encrypt but no network_identity is configured, "
                    "skipping",
                    config.type);
      continue;
    }
    // The check above has made sure that the identity exists whenever encryption is asked for.
    const quonet_core::Identity* encrypt_for =
        config.discovery_encrypt ? &*settings.network_identity : nullptr;
    auto app_data = build_discovery_app_data(c.info, transport_id, transport, encrypt_for, random,
                                             settings.stamp_policy);
    if (!app_data) {
      log::messagef(DISCOVERY_LOG, log::Level::Warn, "discovery: could not build announce data for {} interface, skipping",
                    config.type);
      continue;
    }
    DiscoveryAdvert advert;
    // Built once and sent unchanged on every later announce; the stamp is not worked out again.
    advert.app_data = std::move(*app_data);
    advert.display_name = config.discovery_name ? *config.discovery_name : config.type;
    advert.interval_secs = discovery_announce_interval(config);
    advertiser.adverts.push_back(std::move(advert));
  }
  if (advertiser.adverts.empty()) return std::nullopt;
  log::messagef(DISCOVERY_LOG, log::Level::Info, "discovery: self-advertising {} interface(s) on {} every {}s",
                advertiser.adverts.size(), DISCOVERY_FULL_NAME, advertiser.check_period_secs);
  return advertiser;
}

// Picks the most overdue advert, or none when all are still inside their interval. One never
// announced beats any wait. With intervals of 600 s and waits of 700 s and 900 s the second is
// chosen, but a third without a last announce would win over both.
std::optional<std::size_t> due_discovery_advert(const std::vector<DiscoveryAdvert>& adverts,
                                                std::chrono::steady_clock::time_point now) {
  std::optional<std::size_t> best;
  std::optional<std::chrono::steady_clock::duration> best_wait;  // none: never announced
  for (std::size_t i = 0; i < adverts.size(); ++i) {
    const DiscoveryAdvert& a = adverts[i];
    std::optional<std::chrono::steady_clock::duration> wait;
    if (a.last_announce) {
      wait = now - *a.last_announce;
      // Each advert is held to its own interval, so a long wait alone does not make it due.
      if (*wait < std::chrono::seconds(a.interval_secs)) continue;
    }
    // Once a never-announced advert is the best, best_wait is empty and only another
    // never-announced one can replace it. Ties go to the later index.
    const bool longer = !best || (!wait) || (best_wait && *wait >= *best_wait);
    if (longer) {
      best = i;
      best_wait = wait;
    }
  }
  return best;
}

// Sends at most one advert per call, so three that fall due together take three ticks. The node
// output is handed back to the caller and not acted on here.
std::optional<quonet_core::node::NodeOutput> discovery_advertise_tick(DiscoveryAdvertiser& advertiser, driver::SharedCore& core,
                                                           std::chrono::steady_clock::time_point now) {
  const auto due = due_discovery_advert(advertiser.adverts, now);
  if (!due) return std::nullopt;
  DiscoveryAdvert& advert = advertiser.adverts[*due];
  // Stamped first: a failed announce waits for the next interval too.
  advert.last_announce = now;
  // The lock lasts for this statement only; the logging below runs without it.
  auto sent = lock_or_recover(core)->send_announce(advertiser.destination_hash, quonet_core::ByteView(advert.app_data));
  if (!sent) {
    log::messagef(DISCOVERY_LOG, log::Level::Warn, "discovery: self-advertise announce for \"{}\" failed: {}",
                  advert.display_name, quonet_core::display_text(sent.error()));
    return std::nullopt;
  }
  log::messagef(DISCOVERY_LOG, log::Level::Debug, "discovery: self-advertised interface \"{}\" ({}B)",
                advert.display_name, advert.app_data.size());
  return std::move(*sent);
}

// ---- the record store ----

double now_secs_f64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  // A system clock set before 1970 gives a negative time, which is reported as 0.
  return secs < 0 ? 0.0 : secs;
}

// Each interface has one file, named by the hex of its discovery hash, so hearing it again updates
// that file. The first hearing stores a heard_count of 0, the second 1, while the time of first
// discovery is carried over.
std::expected<void, std::string> store_discovered_interface(const std::filesystem::path& storage_dir,
                                                            const qd::DiscoveryAnnounceData& announce,
                                                            std::uint32_t hops, double now) {
  const std::filesystem::path dir = discovery_record_dir(storage_dir);
  if (auto made = create_private_directories(dir); !made) return std::unexpected(made.error().message);
  // A directory left by an older run may be open to others; the records
  // can hold access-code secrets.
  std::error_code ignored;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
  const std::filesystem::path path = dir / qd::hex_encode(announce.discovery_hash);

  double discovered = now;
  std::uint64_t heard_count = 0;
  // A previous record that cannot be read or decoded is treated as absent: it is overwritten, and
  // the count and the first discovery start afresh.
  if (auto existing = read_record_capped(path); existing) {
    if (auto previous = decode_record(*existing)) {
      discovered = previous->discovered;
      heard_count = previous->heard_count + 1;
    }
  }
  const DiscoveredInterface record = qd::discovered_config_entry(announce, hops, heard_count, now, discovered, now);
  const Bytes encoded = qd::pack_discovered_interface(record);
  if (auto written = write_file_atomic(path, encoded, DirectorySync::ByCaller); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

// Listing also cleans up: files of expired records are deleted on the way. A directory that is
// missing or cannot be opened gives an empty list, not an error.
std::vector<DiscoveredInterface> list_discovered_interfaces(const std::filesystem::path& storage_dir, double now) {
  std::vector<DiscoveredInterface> out;
  const std::filesystem::path dir = discovery_record_dir(storage_dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  std::set<std::uint64_t> corrupt_now;
  std::vector<std::filesystem::path> corrupt_paths;
  std::vector<std::uint64_t> corrupt_hashes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure in mid-walk ends the listing, and the records gathered so far are still returned.
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::error_code status_ec;
    // symlink_status does not follow links, so a link to a regular file is skipped here, in line
    // with the O_NOFOLLOW open below.
    if (!std::filesystem::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    // Record names are plain hex without an extension, so no record is lost by this.
    if (path.extension() == ".tmp") continue;
    auto bytes = read_record_capped(path);
    if (!bytes) continue;
    auto record = decode_record(*bytes);
    if (!record) {
      const std::uint64_t h = content_hash(*bytes);
      // The set becomes the memory for the next listing; the two vectors stay in step, index by
      // index, to pair each path with its hash for the warning.
      corrupt_now.insert(h);
      corrupt_paths.push_back(path);
      corrupt_hashes.push_back(h);
      continue;
    }
    // The record is left out even when its file cannot be deleted; the next listing then tries
    // again.
    if (qd::discovered_interface_expired(*record, now)) {
      std::error_code removed;
      std::filesystem::remove(path, removed);
      continue;
    }
    out.push_back(std::move(*record));
  }
  {
    // The warnings wait until the directory walk is over, so the mutex is not held during file
    // reads.
    CorruptRecordMemory& memory = corrupt_record_memory();
    std::lock_guard lock(memory.mutex);
    for (std::size_t i = 0; i < corrupt_paths.size(); ++i) {
      if (memory.warned.contains(corrupt_hashes[i])) continue;
      log::messagef(DISCOVERY_LOG, log::Level::Warn, "discovery: corrupt record {}, skipping",
                    corrupt_paths[i].string());
    }
    // Replaced, not merged: a corrupt file that goes away is forgotten, and the same content is
    // warned about again if it comes back later. It also keeps the memory as small as the current
    // set of corrupt files.
    memory.warned = std::move(corrupt_now);
  }
  sort_discovered_interfaces(out, now);
  return out;
}

// The bounds are one day and three days, each inclusive: a record last heard 172800 seconds ago is
// "unknown" with code 100. A last_heard in the future gives a negative age and counts as
// available.
DiscoveryStatus discovered_interface_status(const DiscoveredInterface& record, double now) {
  const double age = now - record.last_heard;
  if (age <= 86400.0) return {"available", 1000};
  if (age <= 259200.0) return {"unknown", 100};
  return {"stale", 0};
}

// Best first: status outranks stamp value, and that outranks recency. An available record of value
// 16 therefore comes before an unknown one of value 30. autoconnect_pass relies on such an order
// when it fills its slots from the front.
void sort_discovered_interfaces(std::vector<DiscoveredInterface>& records, double now) {
  std::stable_sort(records.begin(), records.end(), [now](const DiscoveredInterface& a, const DiscoveredInterface& b) {
    const auto sa = discovered_interface_status(a, now).code;
    const auto sb = discovered_interface_status(b, now).code;
    if (sa != sb) return sa > sb;
    if (a.value != b.value) return a.value > b.value;
    return a.last_heard > b.last_heard;
  });
}

// The location fields are present in every reply, as None when unknown, whereas the optional
// fields from ifac_netname on are left out when the record has none. Readers have to expect both
// forms.
rpc::RpcValue encode_discovered_interface(const DiscoveredInterface& record, double now) {
  using rpc::RpcValue;
  rpc::RpcDictItems map;
  // The map orders its keys itself, so the sequence of the calls below does not affect the reply.
  // A repeated key would keep its first value.
  const auto put = [&map](const char* key, RpcValue value) { map.emplace(RpcValue::string(key), std::move(value)); };
  const DiscoveryStatus status = discovered_interface_status(record, now);
  put("type", RpcValue::string(record.type));
  put("transport", RpcValue::boolean(record.transport));
  put("name", RpcValue::string(record.name));
  put("received", RpcValue::f64(record.received));
  put("stamp", RpcValue::bytes(Bytes(record.stamp.begin(), record.stamp.end())));
  put("value", discovery_int(record.value));
  put("transport_id", RpcValue::string(record.transport_id));
  put("network_id", RpcValue::string(record.network_id));
  put("hops", discovery_int(record.hops));
  put("latitude", discovery_opt_float(record.latitude));
  put("longitude", discovery_opt_float(record.longitude));
  put("height", discovery_opt_float(record.height));
  put("discovery_hash", RpcValue::bytes(Bytes(record.discovery_hash.begin(), record.discovery_hash.end())));
  put("discovered", RpcValue::f64(record.discovered));
  put("last_heard", RpcValue::f64(record.last_heard));
  put("heard_count", discovery_int(record.heard_count));
  put("status", RpcValue::string(std::string(status.text)));
  put("status_code", RpcValue::i64(status.code));
  if (record.ifac_netname) put("ifac_netname", RpcValue::string(*record.ifac_netname));
  if (record.ifac_netkey) put("ifac_netkey", RpcValue::string(*record.ifac_netkey));
  if (record.reachable_on) put("reachable_on", RpcValue::string(*record.reachable_on));
  if (record.port) put("port", discovery_int(*record.port));
  if (record.frequency) put("frequency", discovery_int(*record.frequency));
  if (record.bandwidth) put("bandwidth", discovery_int(*record.bandwidth));
  if (record.sf) put("sf", discovery_int(*record.sf));
  if (record.cr) put("cr", discovery_int(*record.cr));
  if (record.config_entry) put("config_entry", RpcValue::string(*record.config_entry));
  return RpcValue::dict(std::move(map));
}

rpc::RpcValue discovered_interfaces_value(const std::filesystem::path& storage_dir) {
  // One reading of the clock serves the listing and the encoding, so the status shown for a record
  // is the one it was sorted by.
  const double now = now_secs_f64();
  rpc::RpcItems items;
  for (const auto& record : list_discovered_interfaces(storage_dir, now)) {
    items.push_back(encode_discovered_interface(record, now));
  }
  return rpc::RpcValue::list(std::move(items));
}

// ---- receiving ----

void handle_discovery_announce(DiscoveryReceiver& receiver, driver::SharedCore& core,
                               const quonet_core::node::event::AnnounceReceived& event,
                               const quonet_core::transport::IfacTable& ifac, double now) {
  static const quonet_core::NameHash wanted = quonet_core::name_hash(DISCOVERY_APP_NAME, discovery_aspects());
  const quonet_core::AnnounceData& announce = event.announce;
  // Announces for other destinations leave here, before any lock is taken or any data unpacked.
  if (announce.name_hash != wanted) return;
  quonet_core::X25519Key x25519{};
  quonet_core::Ed25519Key ed25519{};
  // The announced public key is the X25519 half followed by the Ed25519 half. Swapping them would
  // give another identity hash, and that hash goes into the validation below.
  std::copy_n(announce.public_key.begin(), x25519.size(), x25519.begin());
  std::copy_n(announce.public_key.begin() + x25519.size(), ed25519.size(), ed25519.begin());
  const quonet_core::Hash16 identity_hash = quonet_core::hash_public_key_pair(x25519, ed25519);
  const quonet_core::Identity* network = receiver.network_identity ? &*receiver.network_identity : nullptr;
  auto data = qd::unpack_discovery_announce_data(announce.app_data, identity_hash,
                                                 qd::DISCOVERY_REQUIRED_STAMP_COST, network);
  if (!data) {
    // Asked first because the label needs the core's lock, which is not worth taking for a line
    // that would not be written.
    if (log::enabled(DISCOVERY_LOG, log::Level::Debug)) {
      // The interface's name when it has one, "iface:{id}" otherwise.
      const std::string iface = lock_or_recover(core)->transport.interface_label(event.interface);
      log::messagef(DISCOVERY_LOG, log::Level::Debug,
                    "discovery: announce on discovery destination failed validation dest={} app_data_len={} iface={}",
                    quonet_core::to_hex(announce.destination_hash), announce.app_data.size(), iface);
    }
    return;
  }
  // Keyed by discovery hash, the key by which autoconnect looks up an access code to inherit. The
  // latest protected interface to hear the announce replaces an earlier one; hearing it on an
  // unprotected one leaves the entry as it was. It is kept even if storing the record fails.
  if (auto hearing = ifac.find(event.interface); hearing != ifac.end()) {
    receiver.hearing_ifac.insert_or_assign(data->discovery_hash, hearing->second);
  }
  // Stays at 1 when the core has no path to the announcing destination.
  std::uint32_t hops = 1;
  {
    auto guard = lock_or_recover(core);
    // The path belongs to the core's storage, so the hop count is copied while the lock is held;
    // the file is written after its release.
    if (const auto* path = guard->transport.storage.get_path(announce.destination_hash)) hops = path->hops;
  }
  if (auto stored = store_discovered_interface(receiver.storage_dir, *data, hops, now); !stored) {
    log::messagef(DISCOVERY_LOG, log::Level::Warn, "discovery: failed to persist discovered interface: {}",
                  stored.error());
    return;
  }
  log::messagef(DISCOVERY_LOG, log::Level::Debug, "discovery: stored {} \"{}\" ({} hop(s), stamp value {})", data->type,
                data->name, hops, data->stamp_value);
}

}  // namespace quonet_std::services
