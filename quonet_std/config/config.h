#pragma once
// The configuration of one installation as the programs hold it: the
// `[varimesh]` settings and the configured interfaces. Both file dialects
// produce exactly these records; every field has one default here, whichever
// dialect read the file. The records are plain data and check nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quonet_std::config {

// How the node chooses among several paths to one destination.
enum class PathChoiceSetting : std::uint8_t {
  hops,
  hops_and_loss,
};

// The keyword a file names the setting by.
std::string_view keyword(PathChoiceSetting setting);

struct VarimeshConfig {
  bool enable_transport = true;
  bool use_implicit_proof = true;
  std::optional<std::uint8_t> loglevel;
  bool shared_instance = false;
  std::string instance_name = "default";
  std::optional<std::string> shared_instance_type;
  std::optional<std::string> shared_instance_socket;
  std::optional<std::uint16_t> shared_instance_port;
  std::optional<std::uint16_t> instance_control_port;
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  std::vector<std::string> remote_management_allowed;
  std::optional<std::filesystem::path> storage_path;
  std::uint64_t flush_interval_secs = 3600;
  std::size_t control_channel_capacity = 256;
  std::size_t data_channel_capacity = 128;
  std::optional<std::uint64_t> keepalive_interval;
  std::optional<std::size_t> max_links;
  bool path_entries_dump = false;
  PathChoiceSetting path_choice = PathChoiceSetting::hops;
  std::uint64_t mgmt_announce_interval_secs = 7200;
  bool discover_interfaces = true;
  std::size_t autoconnect_discovered_interfaces = 0;
  std::optional<std::filesystem::path> network_identity;
  std::uint64_t discovery_job_interval_secs = 60;
  std::optional<std::string> storage_profile;
  std::optional<std::size_t> path_table_cap;
  std::optional<std::size_t> reverse_table_cap;
  std::optional<std::size_t> link_table_cap;
  std::optional<std::size_t> announce_table_cap;
  std::optional<std::size_t> destination_cap;
  std::optional<std::size_t> known_destinations_cap;

  bool operator==(const VarimeshConfig&) const = default;
};

// The default record: that of a file without a `varimesh` section, the INI
// reader's starting record and the configuration of a missing file.
VarimeshConfig default_varimesh_config();

// One virtual port of a multi-port VNode modem.
struct SubinterfaceConfig {
  std::string name;  // required in a file; empty only in the default record
  bool enabled = true;
  bool outgoing = true;
  std::optional<std::uint8_t> vport;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;

  bool operator==(const SubinterfaceConfig&) const = default;
};

// The settings of one configured interface of any type, side by side; each
// type's builder reads and judges the fields it needs. Absent optionals are
// kept apart from every value because builders supply per-type defaults.
struct InterfaceConfig {
  std::string name;
  std::string type;  // required in a file; empty only in the default record
  bool enabled = true;
  std::optional<std::string> mode;  // also read under the key interface_mode
  bool outgoing = true;
  std::optional<std::uint64_t> bitrate;
  bool discoverable = false;
  bool bootstrap_only = false;
  std::optional<std::string> discovery_name;
  std::optional<std::string> reachable_on;
  bool discovery_encrypt = false;
  bool publish_ifac = false;
  std::optional<std::uint64_t> announce_interval;
  std::optional<std::uint64_t> discovery_announce_interval_secs;
  std::optional<std::string> device;
  std::optional<bool> prefer_ipv6;
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::string> port;
  std::optional<std::uint32_t> speed;
  std::optional<std::uint8_t> databits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stopbits;
  std::optional<std::string> command;
  std::optional<double> respawn_delay;
  std::optional<std::uint32_t> preamble;
  std::optional<std::uint32_t> txtail;
  std::optional<std::uint32_t> persistence;
  std::optional<std::uint32_t> slottime;
  std::optional<std::uint32_t> id_interval;
  std::optional<std::string> id_callsign;
  std::optional<std::string> callsign;
  std::optional<std::uint8_t> ssid;
  std::optional<std::vector<std::string>> peers;
  std::optional<bool> connectable;
  std::optional<std::size_t> buffer_size;
  std::optional<std::uint64_t> reconnect_interval_secs;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<bool> multicast_loopback;
  std::optional<std::string> multicast_address_type;
  std::optional<std::uint32_t> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_penalty;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<float> announce_cap;
  std::optional<bool> ingress_control;
  std::optional<bool> egress_control;
  std::optional<std::string> networkname;
  std::optional<std::string> passphrase;
  std::optional<std::size_t> ifac_size;  // bytes
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<std::uint16_t> preamble_symbols;
  std::optional<bool> flow_control;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  std::optional<bool> csma_enabled;
  bool test_drop_direct_ingress = false;
  std::vector<SubinterfaceConfig> subinterfaces;
  std::optional<std::size_t> max_connections;
  std::optional<std::int16_t> min_rssi;
  std::optional<double> discovery_interval;
  std::optional<bool> enable_central;
  std::optional<bool> enable_peripheral;
  std::optional<std::vector<std::string>> initiate_only;
  std::optional<std::vector<std::string>> accept_only;

  bool operator==(const InterfaceConfig&) const = default;
};

struct Config {
  VarimeshConfig varimesh;
  // Keyed by the name of the interface's section in the file, which is not
  // the interface's `name`. Kept ordered by key so that every walk over it
  // (builds, dumps, checks) is the same whatever the file's order.
  std::map<std::string, InterfaceConfig> interfaces;

  bool operator==(const Config&) const = default;
};

// A field's key as a file writes it. `size` marks the machine-word fields,
// whose C++ type is the same as that of the unsigned 64-bit ones but whose
// messages name them differently.
struct FieldKey {
  std::string_view name;
  bool size = false;
};

// Calls f(FieldKey, field) for every field of the record in declaration
// order: the readers fill records through it (keyed and positional forms
// alike) and the dumps print them through it, so the key list lives once.
template <class Record, class F>
requires std::is_same_v<std::remove_const_t<Record>, VarimeshConfig>
void for_each_field(Record& r, F&& f) {
  f(FieldKey{"enable_transport"}, r.enable_transport);
  f(FieldKey{"use_implicit_proof"}, r.use_implicit_proof);
  f(FieldKey{"loglevel"}, r.loglevel);
  f(FieldKey{"shared_instance"}, r.shared_instance);
  f(FieldKey{"instance_name"}, r.instance_name);
  f(FieldKey{"shared_instance_type"}, r.shared_instance_type);
  f(FieldKey{"shared_instance_socket"}, r.shared_instance_socket);
  f(FieldKey{"shared_instance_port"}, r.shared_instance_port);
  f(FieldKey{"instance_control_port"}, r.instance_control_port);
  f(FieldKey{"respond_to_probes"}, r.respond_to_probes);
  f(FieldKey{"remote_management_enabled"}, r.remote_management_enabled);
  f(FieldKey{"remote_management_allowed"}, r.remote_management_allowed);
  f(FieldKey{"storage_path"}, r.storage_path);
  f(FieldKey{"flush_interval_secs"}, r.flush_interval_secs);
  f(FieldKey{"control_channel_capacity", true}, r.control_channel_capacity);
  f(FieldKey{"data_channel_capacity", true}, r.data_channel_capacity);
  f(FieldKey{"keepalive_interval"}, r.keepalive_interval);
  f(FieldKey{"max_links", true}, r.max_links);
  f(FieldKey{"path_entries_dump"}, r.path_entries_dump);
  f(FieldKey{"path_choice"}, r.path_choice);
  f(FieldKey{"mgmt_announce_interval_secs"}, r.mgmt_announce_interval_secs);
  f(FieldKey{"discover_interfaces"}, r.discover_interfaces);
  f(FieldKey{"autoconnect_discovered_interfaces", true}, r.autoconnect_discovered_interfaces);
  f(FieldKey{"network_identity"}, r.network_identity);
  f(FieldKey{"discovery_job_interval_secs"}, r.discovery_job_interval_secs);
  f(FieldKey{"storage_profile"}, r.storage_profile);
  f(FieldKey{"path_table_cap", true}, r.path_table_cap);
  f(FieldKey{"reverse_table_cap", true}, r.reverse_table_cap);
  f(FieldKey{"link_table_cap", true}, r.link_table_cap);
  f(FieldKey{"announce_table_cap", true}, r.announce_table_cap);
  f(FieldKey{"destination_cap", true}, r.destination_cap);
  f(FieldKey{"known_destinations_cap", true}, r.known_destinations_cap);
}

template <class Record, class F>
requires std::is_same_v<std::remove_const_t<Record>, SubinterfaceConfig>
void for_each_field(Record& r, F&& f) {
  f(FieldKey{"name"}, r.name);
  f(FieldKey{"enabled"}, r.enabled);
  f(FieldKey{"outgoing"}, r.outgoing);
  f(FieldKey{"vport"}, r.vport);
  f(FieldKey{"frequency"}, r.frequency);
  f(FieldKey{"bandwidth"}, r.bandwidth);
  f(FieldKey{"spreading_factor"}, r.spreading_factor);
  f(FieldKey{"coding_rate"}, r.coding_rate);
  f(FieldKey{"tx_power"}, r.tx_power);
  f(FieldKey{"airtime_limit_short"}, r.airtime_limit_short);
  f(FieldKey{"airtime_limit_long"}, r.airtime_limit_long);
}

// `mode` is visited under that name only; its second key, interface_mode,
// is the readers' business.
template <class Record, class F>
requires std::is_same_v<std::remove_const_t<Record>, InterfaceConfig>
void for_each_field(Record& r, F&& f) {
  f(FieldKey{"name"}, r.name);
  f(FieldKey{"type"}, r.type);
  f(FieldKey{"enabled"}, r.enabled);
  f(FieldKey{"mode"}, r.mode);
  f(FieldKey{"outgoing"}, r.outgoing);
  f(FieldKey{"bitrate"}, r.bitrate);
  f(FieldKey{"discoverable"}, r.discoverable);
  f(FieldKey{"bootstrap_only"}, r.bootstrap_only);
  f(FieldKey{"discovery_name"}, r.discovery_name);
  f(FieldKey{"reachable_on"}, r.reachable_on);
  f(FieldKey{"discovery_encrypt"}, r.discovery_encrypt);
  f(FieldKey{"publish_ifac"}, r.publish_ifac);
  f(FieldKey{"announce_interval"}, r.announce_interval);
  f(FieldKey{"discovery_announce_interval_secs"}, r.discovery_announce_interval_secs);
  f(FieldKey{"device"}, r.device);
  f(FieldKey{"prefer_ipv6"}, r.prefer_ipv6);
  f(FieldKey{"listen_ip"}, r.listen_ip);
  f(FieldKey{"listen_port"}, r.listen_port);
  f(FieldKey{"target_host"}, r.target_host);
  f(FieldKey{"target_port"}, r.target_port);
  f(FieldKey{"forward_ip"}, r.forward_ip);
  f(FieldKey{"forward_port"}, r.forward_port);
  f(FieldKey{"port"}, r.port);
  f(FieldKey{"speed"}, r.speed);
  f(FieldKey{"databits"}, r.databits);
  f(FieldKey{"parity"}, r.parity);
  f(FieldKey{"stopbits"}, r.stopbits);
  f(FieldKey{"command"}, r.command);
  f(FieldKey{"respawn_delay"}, r.respawn_delay);
  f(FieldKey{"preamble"}, r.preamble);
  f(FieldKey{"txtail"}, r.txtail);
  f(FieldKey{"persistence"}, r.persistence);
  f(FieldKey{"slottime"}, r.slottime);
  f(FieldKey{"id_interval"}, r.id_interval);
  f(FieldKey{"id_callsign"}, r.id_callsign);
  f(FieldKey{"callsign"}, r.callsign);
  f(FieldKey{"ssid"}, r.ssid);
  f(FieldKey{"peers"}, r.peers);
  f(FieldKey{"connectable"}, r.connectable);
  f(FieldKey{"buffer_size", true}, r.buffer_size);
  f(FieldKey{"reconnect_interval_secs"}, r.reconnect_interval_secs);
  f(FieldKey{"max_reconnect_tries"}, r.max_reconnect_tries);
  f(FieldKey{"group_id"}, r.group_id);
  f(FieldKey{"discovery_scope"}, r.discovery_scope);
  f(FieldKey{"discovery_port"}, r.discovery_port);
  f(FieldKey{"data_port"}, r.data_port);
  f(FieldKey{"devices"}, r.devices);
  f(FieldKey{"ignored_devices"}, r.ignored_devices);
  f(FieldKey{"multicast_loopback"}, r.multicast_loopback);
  f(FieldKey{"multicast_address_type"}, r.multicast_address_type);
  f(FieldKey{"announce_rate_target"}, r.announce_rate_target);
  f(FieldKey{"announce_rate_penalty"}, r.announce_rate_penalty);
  f(FieldKey{"announce_rate_grace"}, r.announce_rate_grace);
  f(FieldKey{"announce_cap"}, r.announce_cap);
  f(FieldKey{"ingress_control"}, r.ingress_control);
  f(FieldKey{"egress_control"}, r.egress_control);
  f(FieldKey{"networkname"}, r.networkname);
  f(FieldKey{"passphrase"}, r.passphrase);
  f(FieldKey{"ifac_size", true}, r.ifac_size);
  f(FieldKey{"frequency"}, r.frequency);
  f(FieldKey{"bandwidth"}, r.bandwidth);
  f(FieldKey{"spreading_factor"}, r.spreading_factor);
  f(FieldKey{"coding_rate"}, r.coding_rate);
  f(FieldKey{"tx_power"}, r.tx_power);
  f(FieldKey{"preamble_symbols"}, r.preamble_symbols);
  f(FieldKey{"flow_control"}, r.flow_control);
  f(FieldKey{"airtime_limit_short"}, r.airtime_limit_short);
  f(FieldKey{"airtime_limit_long"}, r.airtime_limit_long);
  f(FieldKey{"csma_enabled"}, r.csma_enabled);
  f(FieldKey{"test_drop_direct_ingress"}, r.test_drop_direct_ingress);
  f(FieldKey{"subinterfaces"}, r.subinterfaces);
  f(FieldKey{"max_connections", true}, r.max_connections);
  f(FieldKey{"min_rssi"}, r.min_rssi);
  f(FieldKey{"discovery_interval"}, r.discovery_interval);
  f(FieldKey{"enable_central"}, r.enable_central);
  f(FieldKey{"enable_peripheral"}, r.enable_peripheral);
  f(FieldKey{"initiate_only"}, r.initiate_only);
  f(FieldKey{"accept_only"}, r.accept_only);
}

// The keys whose values are secrets: messages show "***" in their place.
inline bool is_secret_key(std::string_view key) { return key == "passphrase" || key == "networkname"; }

}  // namespace quonet_std::config
