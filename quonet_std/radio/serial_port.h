#pragma once
// A serial device opened for the radio interfaces: raw mode at the given
// line settings, flow control off, reads that return as soon as bytes are
// there, driven asynchronously on an executor.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace quonet_std::radio {

enum class Parity : std::uint8_t { None, Odd, Even };

struct SerialSettings {
  std::uint32_t speed = 9600;
  std::uint8_t databits = 8;  // 5 to 8
  Parity parity = Parity::None;
  std::uint8_t stopbits = 1;  // 1 or 2
};

// A non-blocking descriptor of the open device; closing it closes the port.
using SerialPort = asio::posix::stream_descriptor;

// Opens the device without making it the controlling terminal and applies
// the settings; a speed the system has no constant for is refused.
std::expected<SerialPort, std::error_code> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::filesystem::path& path,
                                                            const SerialSettings& settings);

}  // namespace quonet_std::radio
