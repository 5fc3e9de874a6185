#pragma once
// A plain VNode interface: one modem, one interface. The entry point makes
// the queues and shared blocks the driver registers, then leaves the modem
// to a supervisor task that opens, configures and runs it, and starts over
// five seconds after every failure or disconnection for as long as the
// driver listens.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/vnode/jitter.h"
#include "quonet_std/radio/radio_params.h"
#include "quonet_std/radio/serial_port.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::vnode {

// Yields a fresh byte stream to a modem, or the text of why there is none;
// called once per attempt.
using VNodePortConnector = std::function<asio::awaitable<std::expected<radio::SerialPort, std::string>>()>;
using VNodePortSource = std::variant<std::filesystem::path, VNodePortConnector>;

struct VNodeSpawnSettings {
  std::string name;
  VNodePortSource port;
  InterfaceId id = 0;
  std::size_t buffer_size = 64;
  NoticeSender reconnect_notices;
  quonet_core::Hash16 identity_hash{};
  radio::RadioParams radio;
  bool flow_control = false;
  bool test_drop_direct_ingress = false;
  JitterArm arm = JitterArm::HostAndModem;
};

// The timing figures of a radio, in ms unless said, for start-up and status.
struct VNodeRadioTiming {
  std::uint32_t bitrate = 0;  // bits per second, 0 when not computable
  std::uint64_t nominal_bitrate = 0;
  std::uint64_t slot = 0;
  std::uint64_t frame_airtime = 0;
  std::uint64_t difs = 0;
  std::uint64_t contention_window = 0;
  std::uint64_t spread = 0;
  std::uint64_t tx_jitter_max = 0;
  std::uint64_t tx_hold_max = 0;
  std::uint64_t jitter_max = 0;
};

VNodeRadioTiming vnode_radio_timing(const radio::RadioParams& radio);

// The two halves of one VNode interface, a plain one or a vport: queues of
// `buffer_size`, the VNode MTU and the radio's bit rate, the transmit
// timing bounds of `arm`, offline. `ready` is the flag block's start value.
std::expected<NewInterface, RuntimeError> make_vnode_interface(InterfaceId id, std::string name,
                                                               std::size_t buffer_size,
                                                               const radio::RadioParams& radio, JitterArm arm,
                                                               bool ready);

// Offers a reconnected interface's id to the driver without waiting; a
// notice that does not fit is only logged.
void vnode_notify_reconnect(const NoticeSender& notices, InterfaceId id, std::string_view name);

// Makes the interface's two halves, spawns its supervisor on `runtime` and
// returns the driver's half. A buffer size of 0 is refused.
std::expected<InterfaceEntry, RuntimeError> spawn_vnode_interface(const asio::any_io_executor& runtime,
                                                                  VNodeSpawnSettings settings);

}  // namespace quonet_std::interfaces::vnode
