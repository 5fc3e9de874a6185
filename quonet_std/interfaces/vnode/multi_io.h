#pragma once
// The task that owns a configured multi-port VNode modem: each received
// packet goes to the vport the modem selected in front of it, the outbound
// packets of every vport share one transmit queue and go out behind their
// vport's select, paced by a hold after every frame and, with flow control,
// by the modem's CMD_READY. A vport whose driver side has gone is forgotten.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/radio/radio_params.h"
#include "quonet_std/radio/serial_port.h"

namespace quonet_std::interfaces::vnode {

// One virtual port as the task serves it.
struct VportEntry {
  std::string name;
  stream::InboundSender inbound;
  std::shared_ptr<InterfaceStats> stats;
  InterfaceId id = 0;
  radio::RadioParams radio;
  bool outgoing = true;
  std::uint8_t vport = 0;
};

// An outbound packet on its way from a vport's queue to the shared one; the
// index is the vport's position in the list.
struct VportTxItem {
  std::size_t index = 0;
  driver::OutboundFrame item;
};
using VportTxSlot = iface::SourceSlot<VportTxItem>;

// A vport number the modem may select (any byte) to its position in the list.
using VportMap = std::array<std::optional<std::size_t>, 256>;
VportMap vport_map(std::span<const VportEntry> vports);

struct VNodeMultiIo {
  std::string_view name;
  std::span<const VportEntry> vports;
  const VportMap* map = nullptr;
  bool flow_control = false;
};

// Runs until a stop reason, which it logs and returns, or until no vport is
// left (none then). The shared queue's slot and the poller stay with the
// caller, so packets not yet taken in wait for the next run.
asio::awaitable<std::optional<VNodeStopReason>> run_vnode_multi_io(radio::SerialPort& port, VNodeMultiIo settings,
                                                                   iface::SourcePoller& poller, VportTxSlot& tx);

}  // namespace quonet_std::interfaces::vnode
