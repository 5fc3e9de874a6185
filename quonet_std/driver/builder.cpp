/*
 * Prepares everything a node starts from: the configuration is taken or read, builder values
 * override it, and storage, identities, interfaces and settings are gathered into one BuiltNode.
 * The steps depend on their order, since the storage path anchors a relative network identity
 * path, and the opened storage directory holds the transport identity. A failure in the
 * configuration, the storage or a loaded transport identity ends the build. A failed network
 * identity or an invalid management entry is only logged, and the build goes on without it.
 */
#include "quonet_std/driver/builder.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "quonet_core/bytes.h"
#include "quonet_core/log.h"
#include "quonet_core/log_thread.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/storage/identity_file.h"
#include "quonet_std/text_render.h"

namespace quonet_std::driver {

namespace {

using quonet_core::Identity;
using quonet_core::log::Level;
using quonet_core::log::messagef;

constexpr std::string_view BUILDER_TARGET = BUILDER_LOG;

// The first 8 bytes of the hash as 16 hex digits, enough to recognise an identity in a log line;
// the IDENTITY record carries the whole hash.
std::string builder_short_hash(const Identity& identity) {
  const auto& hash = identity.hash();
  return quonet_core::to_hex(quonet_core::ByteView(hash.data(), 8));
}

// The size is checked before the key is parsed, so a truncated or overlong file is reported with
// both its actual and its expected size.
std::expected<Identity, std::string> builder_identity_from_file_bytes(const quonet_core::Bytes& bytes) {
  if (bytes.size() != quonet_core::IDENTITY_KEY_SIZE) {
    return std::unexpected(fmt::format("network identity file has wrong size: {} (expected {})", bytes.size(),
                                       quonet_core::IDENTITY_KEY_SIZE));
  }
  auto identity = quonet_core::identity_from_private_key(bytes);
  if (!identity) return std::unexpected(std::string(quonet_core::display_text(identity.error())));
  return std::move(*identity);
}

// Loads the discovery network identity, or creates the file when it does not
// exist; a file that appears meanwhile is the one loaded.
std::expected<Identity, std::string> builder_network_identity(const std::filesystem::path& path,
                                                              quonet_core::RandomSource& random) {
  // The result has two layers: an error when the file could not be read, and an empty optional
  // when there is none. Only the second leads on to creation, so a key that cannot be read is not
  // replaced by a new one.
  auto data = read_file(path, KEY_FILE_LIMITS);
  if (!data) return std::unexpected(data.error().message);
  if (*data) return builder_identity_from_file_bytes(**data);

  // This runs before build_driver opens the storage directory, so the parent may not exist yet. A
  // bare file name has no parent to create.
  if (path.has_parent_path()) {
    if (auto made = create_private_directories(path.parent_path()); !made) return std::unexpected(made.error().message);
  }
  auto created = storage::create_identity_file(path, random);
  if (!created) return std::unexpected(created.error().text());
  // Empty means that a file appeared between the read and the creation. The file on disk wins, so
  // two processes starting together end up with the same identity. If it is gone again by the
  // second read, the call gives up instead of looping.
  if (!*created) {
    auto again = read_file(path, KEY_FILE_LIMITS);
    if (!again) return std::unexpected(again.error().message);
    if (*again) return builder_identity_from_file_bytes(**again);
    return std::unexpected(path.string() + " vanished");
  }
  messagef(BUILDER_TARGET, Level::Info, "Network identity generated and persisted to {}", path.string());
  return std::move(**created);
}

void builder_log_identity_record(const Identity& identity) {
  quonet_core::log::event(BUILDER_TARGET, Level::Info, "IDENTITY", {{"node", quonet_core::to_hex(identity.hash())}});
}

// The transport identity from "transport_identity", generated and placed
// when there is no file. A file of any other state stops the build and stays
// as it is, so the operator can restore or move it.
std::expected<Identity, RuntimeError> builder_transport_identity(const std::filesystem::path& path,
                                                                 quonet_core::RandomSource& random) {
  auto loaded = storage::load_or_create_identity_file(path, random);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->created) {
    messagef(BUILDER_TARGET, Level::Info, "Generated new transport identity: {}", builder_short_hash(loaded->identity));
  } else {
    messagef(BUILDER_TARGET, Level::Info, "Loaded transport identity: {}", builder_short_hash(loaded->identity));
  }
  return std::move(loaded->identity);
}

// An identity given to the builder is written only where no file exists: a
// tool given an identity must never replace the daemon's key.
void builder_persist_explicit(const std::filesystem::path& path, const Identity& identity) {
  // An error means the write failed, and false means that a file was already there. Neither stops
  // the build: the node runs with the given identity, while a later build without one loads
  // whatever key the file holds.
  auto placed = storage::place_identity_file(path, identity);
  if (!placed) {
    messagef(BUILDER_TARGET, Level::Warn, "failed to persist explicit identity: {}", placed.error().text());
  } else if (!*placed) {
    messagef(BUILDER_TARGET, Level::Warn, "failed to persist explicit identity: {} already exists; left unchanged",
             path.string());
  }
}

}  // namespace

// Only the exact word "compact" selects the compact limits; an unset or different profile gets the
// default ones. Each configured cap then replaces its own limit alone: "compact" with
// path_table_cap = 500 gives 500 paths and leaves the other limits compact.
TableCaps table_caps_for(const config::VarimeshConfig& config) {
  TableCaps caps = config.storage_profile && *config.storage_profile == "compact" ? TableCaps::compact_caps()
                                                                                  : TableCaps::default_caps();
  if (config.path_table_cap) caps.paths = *config.path_table_cap;
  if (config.reverse_table_cap) caps.reverse_table = *config.reverse_table_cap;
  if (config.link_table_cap) caps.link_table = *config.link_table_cap;
  if (config.announce_table_cap) caps.announce_table = *config.announce_table_cap;
  if (config.destination_cap) caps.destinations = *config.destination_cap;
  return caps;
}

std::optional<quonet_core::Hash16> parse_remote_management_allowed(std::string_view entry) {
  const std::string_view text = trim_blanks(entry, ASCII_WHITE_SPACE);
  // The length is tested after trimming, and 32 digits give exactly the 16 bytes of a Hash16, so
  // the copy below fills the array and cannot run past it. An entry of 64 digits, or one of 32
  // characters that are not all hexadecimal, falls through to the warning.
  if (text.size() == 32) {
    if (auto bytes = quonet_core::from_hex(text)) {
      quonet_core::Hash16 hash{};
      std::copy(bytes->begin(), bytes->end(), hash.begin());
      return hash;
    }
  }
  // The entry is quoted as it was configured, blanks included, so the operator can find it in the
  // configuration.
  messagef(BUILDER_TARGET, Level::Warn, "ignoring invalid remote_management_allowed identity hash: {}",
           quote_text(entry));
  return std::nullopt;
}

std::vector<config::InterfaceConfig> ordered_interfaces(const config::Config& config,
                                                        const std::vector<config::InterfaceConfig>& extra) {
  std::vector<config::InterfaceConfig> list;
  list.reserve(config.interfaces.size() + extra.size());
  // The map walks in key order, and the stable sort keeps it among equal names.
  for (const auto& [key, record] : config.interfaces) list.push_back(record);
  // The order follows the name field, not the map key. With the keys "k1" and "k2" both named "x",
  // the walk delivers k1 first and the stable sort leaves it first, so the build order is the same
  // on every start.
  std::stable_sort(list.begin(), list.end(),
                   [](const config::InterfaceConfig& a, const config::InterfaceConfig& b) { return a.name < b.name; });
  // The given records keep their own order and follow all configured ones, whatever their names:
  // configured "z" and "a" with a given "m" become a, z, m.
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

std::filesystem::path network_identity_path(const std::filesystem::path& configured,
                                            const std::filesystem::path& storage_dir) {
  std::filesystem::path path = configured;
  // Only a first component that is exactly "~" is expanded; "~other/net" counts as an ordinary
  // relative path. The test for an empty path comes first because begin() of one must not be
  // dereferenced.
  if (!configured.empty() && *configured.begin() == "~") {
    if (const char* home = std::getenv("HOME"); home != nullptr) {
      path = home;
      // Starts after the tilde: with HOME=/srv/node, "~/keys/net" becomes /srv/node/keys/net.
      for (auto it = std::next(configured.begin()); it != configured.end(); ++it) path /= *it;
    }
  }
  // Also catches a "~" path left unexpanded because HOME is not set: it ends up below the storage
  // directory, under a component named "~".
  if (!path.is_absolute()) path = storage_dir / path;
  return path;
}

std::expected<BuiltNode, RuntimeError> build_driver(NodeBuilder builder) {
  // A copy, because builder.settings is moved away in step 15 while the thread logger was given
  // this object's address. It is declared first so that it is destroyed after the thread logger.
  const quonet_core::log::Logger logger = builder.settings.logger;
  const quonet_core::log::ThreadNodeLogger as_node(&logger);
  quonet_core::RandomSource& random = builder.random != nullptr ? *builder.random : quonet_core::system_random();

  // 1. Configuration.
  config::Config config;
  std::error_code status_error;
  // A configuration given in memory wins, and the path is then not looked at. With neither a given
  // configuration nor a file at the path, the default Config stays in use.
  if (builder.config) {
    config = *builder.config;
  } else if (builder.config_path && std::filesystem::exists(*builder.config_path, status_error) && !status_error) {
    auto loaded = config::load_builder_config(*builder.config_path);
    if (!loaded) return std::unexpected(loaded.error());
    config = std::move(*loaded);
  }
  // A reference into config, which therefore must not be moved from or reassigned in the steps
  // below.
  const config::VarimeshConfig& vc = config.varimesh;

  // 2. Overrides.
  const bool enable_transport = builder.enable_transport.value_or(vc.enable_transport);
  // Only an unset builder value falls back to the configuration; an explicit false counts as set,
  // so it switches the shared instance off even where the configuration has it on.
  const bool shared_instance = builder.shared_instance.value_or(vc.shared_instance);
  const bool discover_interfaces = builder.discover_interfaces.value_or(vc.discover_interfaces);
  const std::string instance_name = builder.instance_name.value_or(vc.instance_name);
  const std::uint64_t flush_interval_secs = builder.flush_interval_secs.value_or(vc.flush_interval_secs);
  const std::uint64_t control_capacity = builder.control_channel_capacity.value_or(vc.control_channel_capacity);
  const std::uint64_t data_capacity = builder.data_channel_capacity.value_or(vc.data_channel_capacity);
  const std::uint64_t autoconnect =
      builder.autoconnect_discovered_interfaces.value_or(vc.autoconnect_discovered_interfaces);
  const std::uint64_t discovery_job_interval =
      builder.discovery_job_interval_secs.value_or(vc.discovery_job_interval_secs);
  // This and max_links have no fallback value: when neither side sets them, the node setting stays
  // empty.
  const std::optional<std::uint64_t> keepalive =
      builder.keepalive_interval ? builder.keepalive_interval : vc.keepalive_interval;
  const std::optional<std::uint64_t> max_links =
      builder.max_links ? builder.max_links
                        : (vc.max_links ? std::optional<std::uint64_t>(*vc.max_links) : std::nullopt);

  // 3. Storage directory; created in step 6.
  std::filesystem::path storage_dir;
  if (builder.storage_dir) {
    storage_dir = *builder.storage_dir;
  } else if (vc.storage_path) {
    storage_dir = *vc.storage_path;
  } else {
    // The default lies under the resolved configuration directory, not beside the file named by
    // config_path.
    storage_dir = config::resolve_config_dir() / config::DEFAULT_STORAGE_DIR_NAME;
  }

  // 4. Discovery network identity; every failure falls back to plaintext.
  std::optional<Identity> network_identity;
  if (vc.network_identity) {
    const std::filesystem::path path = network_identity_path(*vc.network_identity, storage_dir);
    auto loaded = builder_network_identity(path, random);
    if (loaded) {
      messagef(BUILDER_TARGET, Level::Info, "Discovery network identity loaded: {} ({})", builder_short_hash(*loaded),
               path.string());
      network_identity = std::move(*loaded);
    } else {
      messagef(BUILDER_TARGET, Level::Error,
               "Failed to load discovery network identity from {}: {}; falling back to plaintext discovery",
               path.string(), loaded.error());
    }
  }

  // 5. Table limits.
  const TableCaps caps = table_caps_for(vc);

  // 6-12. Storage directory, table store and what the directory holds.
  auto opened = storage::FileStorage::open(storage_dir, caps, storage::UnreadableEntryReports::process_wide(),
                                           vc.known_destinations_cap);
  if (!opened) return std::unexpected(opened.error());

  // 14. Interfaces in build order.
  std::vector<config::InterfaceConfig> interfaces = ordered_interfaces(config, builder.interfaces);

  // 15. Transport identity.
  const std::filesystem::path identity_path = storage_dir / storage::TRANSPORT_IDENTITY_FILE;
  // builder.settings is moved from after this line, so later steps must use settings; the other
  // builder members are still intact.
  BuilderNodeSettings settings = std::move(builder.settings);
  // A given identity takes precedence over the file, which is then not loaded, and no IDENTITY
  // record is logged for it.
  if (settings.transport_identity) {
    builder_persist_explicit(identity_path, *settings.transport_identity);
  } else {
    auto identity = builder_transport_identity(identity_path, random);
    if (!identity) return std::unexpected(identity.error());
    builder_log_identity_record(*identity);
    settings.transport_identity = std::move(*identity);
  }

  // 16. Node settings.
  settings.remote_management_allowed.clear();
  // The list comes from the configuration alone, as entries a caller put into the settings were
  // just cleared. An invalid entry is left out with a warning and the rest still count; duplicates
  // are kept.
  for (const auto& entry : vc.remote_management_allowed) {
    if (auto hash = parse_remote_management_allowed(entry)) settings.remote_management_allowed.push_back(*hash);
  }
  // The assignments from here on replace what the caller put into these settings. Fields not
  // assigned, such as hop_limit, window_policy and path_lifetime_secs, reach the driver as the
  // caller set them.
  settings.keepalive_interval = keepalive;
  settings.link_limit = max_links;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: 7200 seconds give 7200000 ms, while anything above
  // 18446744073709551 seconds would overflow the product and becomes the largest value.
  settings.management_announce_interval_ms =
      vc.mgmt_announce_interval_secs > kMax / 1000 ? kMax : vc.mgmt_announce_interval_secs * 1000;
  settings.transport_enabled = enable_transport;
  settings.path_entries_dump = vc.path_entries_dump;
  settings.path_choice = vc.path_choice;
  settings.respond_to_probes = vc.respond_to_probes;
  settings.remote_management_enabled = vc.remote_management_enabled;

  // 17. A channel of capacity 0 cannot exist.
  if (builder.create_event_channels) {
    // Tests the values after the overrides, so a zero is refused whether it came from the builder
    // or the configuration. Without event channels a zero is handed on unchanged.
    for (const auto& [key, value] :
         {std::pair{"control_channel_capacity", control_capacity}, std::pair{"data_channel_capacity", data_capacity}}) {
      if (value == 0) {
        return std::unexpected(
            RuntimeError::configuration(fmt::format("{} must be at least 1 when event channels are created", key)));
      }
    }
  }

  // An empty list passes. Files that earlier steps created stay on disk when the build is refused
  // here.
  if (builder.pass_through.core_processors.size() > 1) {
    return std::unexpected(RuntimeError::configuration(
        fmt::format("a node runs at most one CoreProcessor, {} were given", builder.pass_through.core_processors.size())));
  }

  // 18. Hand-over.
  BuiltNode built{.settings = std::move(settings),
                  .caps = caps,
                  .storage_dir = storage_dir,
                  .storage = std::move(*opened),
                  .network_identity = std::move(network_identity),
                  .interfaces = std::move(interfaces),
                  .pass_through = std::move(builder.pass_through),
                  .create_event_channels = builder.create_event_channels,
                  .flush_interval_secs = flush_interval_secs,
                  .control_channel_capacity = control_capacity,
                  .data_channel_capacity = data_capacity,
                  .instance_name = shared_instance ? std::optional<std::string>(instance_name) : std::nullopt,
                  .autoconnect_discovered_interfaces = autoconnect,
                  .discovery_job_interval_secs = discovery_job_interval,
                  .discover_interfaces = discover_interfaces};
  return built;
}

}  // namespace quonet_std::driver
