#include "quonet_std/config/ini_keys.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/internal/ini_text.h"
#include "quonet_std/text_render.h"

namespace quonet_std::config {

namespace {

namespace log = quonet_core::log;
using internal::parse_ini_double;
using internal::parse_ini_signed;
using internal::parse_ini_unsigned;

template <class T>
struct IniKeysIsOptional : std::false_type {};
template <class T>
struct IniKeysIsOptional<std::optional<T>> : std::true_type {};

// The value forms of the dialect, chosen by the field's type: texts are
// taken as they are, booleans never fail, and numbers that do not fit their
// type leave the field unset.
template <class T>
void ini_keys_assign_plain(T& field, std::string_view value) {
  if constexpr (std::is_same_v<T, std::string>) {
    field = std::string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    field = parse_ini_bool(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    field = internal::split_ini_list(value);
  } else {
    static_assert(std::is_void_v<T>, "no INI form for this field type");
  }
}

template <class T>
void ini_keys_assign(T& field, std::string_view value) {
  if constexpr (std::is_same_v<T, std::vector<SubinterfaceConfig>>) {
    // Filled from the [[[name]]] sections, never from a key.
  } else if constexpr (IniKeysIsOptional<T>::value) {
    using V = typename T::value_type;
    if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::string> ||
                  std::is_same_v<V, std::vector<std::string>>) {
      V v{};
      ini_keys_assign_plain(v, value);
      field = std::move(v);
    } else if constexpr (std::is_same_v<V, double>) {
      field = parse_ini_double(value);
    } else if constexpr (std::is_same_v<V, float>) {
      field = internal::parse_ini_float(value);
    } else if constexpr (std::unsigned_integral<V>) {
      field = parse_ini_unsigned<V>(value);
    } else if constexpr (std::signed_integral<V>) {
      field = parse_ini_signed<V>(value);
    } else {
      static_assert(std::is_void_v<V>, "no INI form for this field type");
    }
  } else {
    ini_keys_assign_plain(field, value);
  }
}

// The dialect's second names, each for the field named beside it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kIniInterfaceAliases{{
    {"interface_enabled", "enabled"},
    {"interface_mode", "mode"},
    {"listen_on", "listen_ip"},
    {"remote", "target_host"},
    {"baudrate", "speed"},
    {"reconnect_interval", "reconnect_interval_secs"},
    {"network_name", "networkname"},
    {"pass_phrase", "passphrase"},
    {"spreadingfactor", "spreading_factor"},
    {"codingrate", "coding_rate"},
    {"txpower", "tx_power"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kIniSubinterfaceAliases{{
    {"interface_enabled", "enabled"},
    {"spreadingfactor", "spreading_factor"},
    {"codingrate", "coding_rate"},
    {"txpower", "tx_power"},
}};

// The field a key names, or empty when the key names none. Field names are
// keys of their own unless the dialect spells the field differently.
template <std::size_t N>
std::string_view ini_keys_field_of(std::string_view key,
                                   const std::array<std::pair<std::string_view, std::string_view>, N>& aliases) {
  for (const auto& [alias, field] : aliases) {
    if (key == alias) return field;
  }
  // Not keys here: name comes from the header, subinterfaces from the
  // [[[name]]] sections, and the reconnect interval is only read as
  // reconnect_interval.
  if (key == "name" || key == "subinterfaces" || key == "reconnect_interval_secs") return {};
  return key;
}

void ini_keys_apply_special(InterfaceConfig& config, std::string_view field, std::string_view value) {
  if (field == "bitrate") {
    // A rate below 5 bit/s is taken for a typo and ignored, not unset.
    const auto rate = parse_ini_unsigned<std::uint64_t>(value);
    if (rate && *rate >= 5) config.bitrate = rate;
  } else if (field == "ifac_size") {
    // Written in bits, held in bytes.
    const auto bits = parse_ini_unsigned<std::uint64_t>(value);
    config.ifac_size = bits && *bits >= 8 ? std::optional<std::size_t>(*bits / 8) : std::nullopt;
  } else if (field == "announce_cap") {
    const auto cap = internal::parse_ini_float(value);
    config.announce_cap = cap && *cap > 0.0F && *cap <= 100.0F ? cap : std::nullopt;
  }
}

void ini_keys_unknown(std::string_view what, std::string_view key) {
  // The key only: a misspelt secret key must not carry its value into a log.
  log::messagef(INI_LOG_TARGET, log::Level::Debug, "Ignoring unknown {} key '{}'", what, escape_controls(key));
}

}  // namespace

void parse_interface_key(InterfaceConfig& config, std::string_view key, std::string_view value) {
  const std::string_view field = ini_keys_field_of(key, kIniInterfaceAliases);
  if (field == "bitrate" || field == "ifac_size" || field == "announce_cap") {
    ini_keys_apply_special(config, field, value);
    return;
  }
  bool found = false;
  if (!field.empty()) {
    for_each_field(config, [&](FieldKey k, auto& f) {
      if (!found && k.name == field) {
        ini_keys_assign(f, value);
        found = true;
      }
    });
  }
  if (!found) ini_keys_unknown("interface", key);
}

void parse_subinterface_key(SubinterfaceConfig& config, std::string_view key, std::string_view value) {
  const std::string_view field = ini_keys_field_of(key, kIniSubinterfaceAliases);
  bool found = false;
  if (!field.empty()) {
    for_each_field(config, [&](FieldKey k, auto& f) {
      if (!found && k.name == field) {
        ini_keys_assign(f, value);
        found = true;
      }
    });
  }
  if (!found) ini_keys_unknown("subinterface", key);
}

void normalise_backbone_types(std::map<std::string, InterfaceConfig>& interfaces) {
  for (auto& [key, config] : interfaces) {
    const bool server = config.type == "BackboneInterface";
    if (!server && config.type != "BackboneClientInterface") continue;
    if (config.port) {
      if (const auto port = parse_ini_unsigned<std::uint16_t>(internal::trim_white_space(*config.port))) {
        config.listen_port = port;
        config.target_port = port;
        config.port.reset();
      }
    }
    config.type = server && !config.target_host ? TCP_SERVER_TYPE : TCP_CLIENT_TYPE;
  }
}

bool is_supported_interface_type(std::string_view type) { return find_interface_type(type) != nullptr; }

void retain_supported_interfaces(std::map<std::string, InterfaceConfig>& interfaces) {
  for (auto it = interfaces.begin(); it != interfaces.end();) {
    if (is_supported_interface_type(it->second.type)) {
      ++it;
      continue;
    }
    log::messagef(INI_LOG_TARGET, log::Level::Warn, "Skipping unsupported interface type '{}' for '{}'",
                  escape_controls(it->second.type), escape_controls(it->first));
    it = interfaces.erase(it);
  }
}

}  // namespace quonet_std::config
