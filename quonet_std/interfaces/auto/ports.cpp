/*
 * Goes once through the enabled auto sections, collecting their discovery and data ports in two
 * sets, and answers with a configuration error at the first port that is already in its set.
 */
#include "quonet_std/interfaces/auto/ports.h"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "quonet_std/config/interface_types.h"
#include "quonet_std/interfaces/auto/addressing.h"

namespace quonet_std::interfaces::auto_ {

std::expected<void, RuntimeError> check_auto_interface_ports(const std::vector<config::InterfaceConfig>& configs) {
  std::set<std::uint16_t> discovery_ports;
  std::set<std::uint16_t> data_ports;
  for (const config::InterfaceConfig& c : configs) {
    // A disabled section opens no sockets, so it may repeat a port.
    if (!c.enabled || c.type != config::AUTO_TYPE) continue;
    // Defaults are filled in before comparing: two sections that both leave the port out clash, as
    // does one that names the default beside one that omits it.
    const std::uint16_t discovery = c.discovery_port.value_or(AUTO_DEFAULT_DISCOVERY_PORT);
    const std::uint16_t data = c.data_port.value_or(AUTO_DEFAULT_DATA_PORT);
    if (!discovery_ports.insert(discovery).second) {
      // The unicast port is the discovery port plus one, as a number: 65535
      // names 65536 here, which is what the section would have asked for.
      return std::unexpected(RuntimeError::configuration(fmt::format(
          "AutoInterface: discovery_port {} is used by more than one AutoInterface section; each section needs a "
          "distinct discovery_port (its unicast port {} would otherwise be split between sections by SO_REUSEPORT)",
          discovery, std::uint32_t{discovery} + 1)));
    }
    // Reached only when the discovery port was new, so a section that repeats both ports is
    // reported for its discovery port.
    if (!data_ports.insert(data).second) {
      return std::unexpected(RuntimeError::configuration(fmt::format(
          "AutoInterface: data_port {} is used by more than one AutoInterface section; each section needs a "
          "distinct data_port (it would otherwise be split between sections by SO_REUSEPORT)",
          data)));
    }
  }
  return {};
}

}  // namespace quonet_std::interfaces::auto_
