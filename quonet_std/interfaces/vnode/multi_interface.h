#pragma once
// A multi-port VNode: one modem on one serial port whose virtual ports
// (vports) are each an interface of their own. The entry point makes every
// vport's queues and shared blocks, one forwarder per vport that merges its
// outbound packets into the modem's one transmit queue, and one supervisor
// that opens, configures and runs the modem and starts over five seconds
// after every failure or disconnection while any vport's driver listens.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/radio/radio_params.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::vnode {

inline constexpr std::uint8_t VNODE_MAX_VPORT = 10;

struct VportSpec {
  std::string name;
  InterfaceId id = 0;
  radio::RadioParams radio;
  bool outgoing = true;
  std::uint8_t vport = 0;
};

struct VNodeMultiSpawnSettings {
  std::string name;
  std::filesystem::path port;
  // Enabled vports only, in configuration order; never empty.
  std::vector<VportSpec> vports;
  std::size_t buffer_size = 64;
  NoticeSender reconnect_notices;
  bool flow_control = false;
};

// One entry per vport, in list order; spawns the forwarders and the
// supervisor on `runtime` and returns at once. A buffer size of 0 or an
// empty vport list is refused.
std::expected<std::vector<InterfaceEntry>, RuntimeError> spawn_vnode_multi_interface(
    const asio::any_io_executor& runtime, VNodeMultiSpawnSettings settings);

}  // namespace quonet_std::interfaces::vnode
