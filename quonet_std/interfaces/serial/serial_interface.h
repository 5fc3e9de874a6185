#pragma once
// The radio-board serial interface: one Varimesh packet per HDLC-like frame
// on a serial line to a QNode radio board, with the board's own frames
// (radio configuration, media control, duty-hold notices) beside them. The
// task reconnects every 5 s after a lost port, configures the board's radio
// after every open, and carries out the operator's out-of-band commands.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/serial/radio_config.h"
#include "quonet_std/interfaces/serial/serial_link.h"
#include "quonet_std/radio/serial_port.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::serial {

// The largest frame the board carries, after unescaping.
inline constexpr std::size_t SERIAL_HW_MTU = 564;

struct SerialInterfaceSettings {
  std::string name;
  std::string port;
  std::optional<SerialRadioConfig> radio;
  InterfaceId interface_id = 0;
  std::size_t buffer_size = 64;
  NoticeSender reconnect_notice;
  std::uint32_t speed = 9600;
  std::uint8_t stop_bits = 1;
  bool test_drop_direct_ingress = false;
  radio::SerialParity parity = radio::SerialParity::none;
  std::uint8_t data_bits = 8;
};

// "even"/"e" and "odd"/"o" in any letter case; anything else is none.
radio::SerialParity parse_parity(std::string_view text);

// Runs `stty -F <port> low_latency` (arguments passed as they are, no shell)
// and waits for it, at most 5 s; the error text on failure.
asio::awaitable<std::expected<void, std::string>> set_serial_low_latency(std::string port);

// The bring-up handshake on a freshly opened port.
asio::awaitable<BringUpResult> configure_board_radio(SerialLink& link, std::string_view name,
                                                     const RadioConfigBlock& requested);

// Makes the queues, the statistics and the airtime gate, starts the task on
// `runtime` and returns at once. A buffer size of 0 is refused.
std::expected<InterfaceEntry, RuntimeError> spawn_serial_interface(const asio::any_io_executor& runtime,
                                                                   SerialInterfaceSettings settings);

}  // namespace quonet_std::interfaces::serial
