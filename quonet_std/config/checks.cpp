/*
 * Completes and checks a parsed configuration in place. apply_config_checks fills in missing
 * discovery modes, cuts overlong intervals to the longest allowed, and then refuses a management
 * announce interval below its floor or access code settings from which no code can be derived.
 * Adjustments are logged and the run goes on, while the first error ends it with a message.
 * Changes made before an error stay in the configuration.
 */
#include "quonet_std/config/checks.h"

#include <cmath>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "quonet_core/ifac.h"
#include "quonet_core/log.h"
#include "quonet_std/config/ini_keys.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/text_render.h"

namespace quonet_std::config {

namespace {

namespace log = quonet_core::log;

// A type missing from the table counts as not being a VNode.
bool checks_is_vnode_type(std::string_view type) {
  const InterfaceType* row = find_interface_type(type);
  return row != nullptr && row->kind == quonet_core::InterfaceKind::VNode;
}

// The view points into `text`, which must outlive it; a temporary string would leave it dangling.
quonet_core::ByteView checks_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void warn_clamped(std::string_view entry, std::string_view key, auto value, auto limit) {
  log::messagef(INI_LOG_TARGET, log::Level::Warn, "{}{} = {} is longer than the longest interval; using {}",
                entry, key, value, limit);
}

// Clamps one whole-unit interval; `unit_secs` is the seconds one unit stands for.
template <class T>
void clamp_interval(std::string_view entry, std::string_view key, T& value, std::uint64_t unit_secs = 1) {
  // The limit is in the setting's own unit, rounded down. For minutes it is MAX_INTERVAL_SECS /
  // 60, so the value times 60 cannot exceed the longest interval.
  const std::uint64_t limit = MAX_INTERVAL_SECS / unit_secs;
  if (static_cast<std::uint64_t>(value) <= limit) return;
  warn_clamped(entry, key, value, limit);
  value = static_cast<T>(limit);
}

// Chosen for optional settings; an unset one stays unset, so that its default can still be told
// from a given value.
template <class T>
void clamp_interval(std::string_view entry, std::string_view key, std::optional<T>& value) {
  if (value) clamp_interval(entry, key, *value);
}

std::expected<void, std::string> clamp_fractional_interval(std::string_view entry, std::string_view key,
                                                           std::optional<double>& value) {
  if (!value) return {};
  // Has to come before the limit test: every comparison with nan is false, so nan would pass as
  // being within the limit. Infinity is caught by that test and cut.
  if (std::isnan(*value)) return std::unexpected(fmt::format("{}{} = nan is not an interval", entry, key));
  const auto limit = static_cast<double>(MAX_INTERVAL_SECS);
  if (*value > limit) {
    warn_clamped(entry, key, *value, MAX_INTERVAL_SECS);
    value = limit;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> clamp_interval_settings(Config& config) {
  VarimeshConfig& v = config.varimesh;
  clamp_interval("", "flush_interval_secs", v.flush_interval_secs);
  clamp_interval("", "keepalive_interval", v.keepalive_interval);
  clamp_interval("", "mgmt_announce_interval_secs", v.mgmt_announce_interval_secs);
  clamp_interval("", "discovery_job_interval_secs", v.discovery_job_interval_secs);
  for (auto& [key, interface] : config.interfaces) {
    // Prefixes each message about this interface. The key comes from the configuration, so its
    // control characters are escaped before they reach a log.
    const std::string entry = fmt::format("interface '{}': ", escape_controls(key));
    // Counted in minutes.
    if (interface.announce_interval) clamp_interval(entry, "announce_interval", *interface.announce_interval, 60);
    clamp_interval(entry, "discovery_announce_interval_secs", interface.discovery_announce_interval_secs);
    clamp_interval(entry, "reconnect_interval_secs", interface.reconnect_interval_secs);
    clamp_interval(entry, "id_interval", interface.id_interval);
    if (auto r = clamp_fractional_interval(entry, "respawn_delay", interface.respawn_delay); !r) return r;
    if (auto r = clamp_fractional_interval(entry, "discovery_interval", interface.discovery_interval); !r) return r;
  }
  return {};
}

std::optional<std::string> check_mgmt_announce_interval(std::uint64_t secs) {
  // A value equal to the floor passes. Unlike an overlong interval, a short one is refused and not
  // adjusted.
  if (secs >= MGMT_ANNOUNCE_INTERVAL_FLOOR_SECS) return std::nullopt;
  return fmt::format("mgmt_announce_interval_secs = {} is below the floor of {} s", secs,
                     MGMT_ANNOUNCE_INTERVAL_FLOOR_SECS);
}

void apply_discovery_mode_defaults(std::map<std::string, InterfaceConfig>& interfaces) {
  for (auto& [key, config] : interfaces) {
    // A mode that was set explicitly is kept, whatever it is, and interfaces without discovery
    // keep their mode unset.
    if (!config.discoverable || config.mode) continue;
    const bool vnode = checks_is_vnode_type(config.type);
    config.mode = vnode ? "access_point" : "gateway";
    log::messagef(INI_LOG_TARGET, log::Level::Info,
                  "Discovery enabled on interface {} without gateway or AP mode. Auto-configured to {} mode.",
                  escape_controls(key), vnode ? "AP" : "gateway");
  }
}

// The interface's own size wins, then the default of its type; an unknown type falls back to
// FAST_IFAC_SIZE.
std::size_t effective_ifac_size(const InterfaceConfig& config) {
  if (config.ifac_size) return *config.ifac_size;
  const InterfaceType* type = find_interface_type(config.type);
  return type != nullptr ? type->default_ifac_size : FAST_IFAC_SIZE;
}

std::optional<std::string> check_ifac_settings(const Config& config) {
  for (const auto& [key, interface] : config.interfaces) {
    // Either setting alone is enough to ask for an access code; with neither, even an ifac_size
    // out of range is not looked at.
    if (!interface.networkname && !interface.passphrase) continue;
    const std::size_t size = effective_ifac_size(interface);
    // The size is tested first, so the derivation runs only with one in range. It is a trial: the
    // derived identity is dropped and only its success counts, which brings the error up while the
    // configuration is being checked.
    bool derivable = size >= quonet_core::IFAC_MIN_SIZE && size <= quonet_core::IFAC_MAX_SIZE;
    if (derivable) {
      // An unset name or passphrase is passed as none, which keeps it distinct from one set to an
      // empty text.
      std::optional<quonet_core::ByteView> name;
      std::optional<quonet_core::ByteView> passphrase;
      if (interface.networkname) name = checks_bytes(*interface.networkname);
      if (interface.passphrase) passphrase = checks_bytes(*interface.passphrase);
      derivable = quonet_core::derive_ifac_identity(name, passphrase, size).has_value();
    }
    if (!derivable) {
      return fmt::format(
          "interface '{}': IFAC (network_name/passphrase) is configured but no access code can be derived "
          "(ifac_size {} bytes; {} to {} allowed)",
          escape_controls(key), size, quonet_core::IFAC_MIN_SIZE, quonet_core::IFAC_MAX_SIZE);
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> apply_config_checks(Config& config) {
  apply_discovery_mode_defaults(config.interfaces);
  if (auto clamped = clamp_interval_settings(config); !clamped) return clamped;
  // Runs after the clamping, so the floor is compared with the value that will be used.
  if (auto message = check_mgmt_announce_interval(config.varimesh.mgmt_announce_interval_secs)) {
    return std::unexpected(std::move(*message));
  }
  if (auto message = check_ifac_settings(config)) return std::unexpected(std::move(*message));
  return {};
}

}  // namespace quonet_std::config
