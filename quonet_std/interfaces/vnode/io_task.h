#pragma once
// The task that owns a configured VNode modem's port: received packets and
// radio reports in, the driver's packets out through the transmit machine,
// until a stop reason ends it.

#include <asio/awaitable.hpp>
#include <memory>

#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/interfaces/vnode/tx_machine.h"
#include "quonet_std/radio/serial_port.h"

namespace quonet_std::interfaces::vnode {

struct VNodeIoSettings {
  VNodeTxSettings tx;
  bool drop_direct_ingress = false;
  JitterState jitter;
  stream::InboundSender inbound;
  std::shared_ptr<InterfaceStats> stats;
};

inline constexpr std::size_t VNODE_READ_BUFFER = 1024;

// Four bytes of the system random source as one number.
std::uint32_t vnode_random_u32();

// Runs until a stop reason, which it logs; the outbound source, with what
// is still queued in it, stays with the caller for the next attempt.
asio::awaitable<VNodeStopReason> run_vnode_io(radio::SerialPort& port, OutboundSource outbound,
                                              VNodeIoSettings settings);

}  // namespace quonet_std::interfaces::vnode
