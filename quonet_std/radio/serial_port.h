#pragma once
// A serial device as an asynchronous byte stream on the runtime's executor.
// The line is set up through termios directly: raw mode, the given speed,
// data bits, parity and stop bits, no flow control of any kind, and reads
// that complete as soon as any byte is there.

#include <termios.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace quonet_std::radio {

enum class SerialParity : std::uint8_t { none, even, odd };

struct SerialSettings {
  std::uint32_t speed = 115200;  // bits per second, one of the standard rates
  std::uint8_t databits = 8;     // 5 to 8
  SerialParity parity = SerialParity::none;
  std::uint8_t stopbits = 1;  // 1 or 2
};

class SerialPort {
 public:
  using Stream = asio::posix::stream_descriptor;

  explicit SerialPort(Stream stream) : stream_(std::move(stream)) {}

  // Completes with the bytes that are there (at least one), or with an
  // error; end of stream is asio::error::eof.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer);
  // The same, ending with asio::error::timed_out when nothing came by
  // `deadline`.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some_until(
      std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline);

  // Completes when the kernel holds every byte. Nothing is buffered on our
  // side; the kernel may still be sending them (see drain).
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes);

  // Completes when what was written has left the port, as tcdrain does, but
  // without holding the runtime's thread while the kernel's output queue
  // empties: the queue is watched on a timer, and only its last bytes in the
  // device are waited for. A queue that does not empty by `limit` (a device
  // that stopped taking bytes) ends with asio::error::timed_out. A stream
  // that is no terminal completes at once.
  asio::awaitable<std::expected<void, std::error_code>> drain(std::chrono::steady_clock::duration limit);

  // For composing with timers and cancellation.
  Stream& stream() { return stream_; }
  int native_handle() { return stream_.native_handle(); }
  void close();

 private:
  Stream stream_;
};

// Sets `tio` to the raw line the settings describe; EINVAL for a setting
// no terminal can take. (A pseudo terminal keeps 8 data bits and no parity
// whatever it is given, so this is also what tests check those against.)
std::expected<void, std::error_code> make_serial_termios(const SerialSettings& settings, termios& tio);

// Opens the device without becoming its controlling terminal, applies the
// settings and leaves it non-blocking on `executor`. A path that is no
// terminal fails with ENOTTY; a setting no terminal can take fails with
// EINVAL before the device is opened.
std::expected<SerialPort, std::error_code> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::filesystem::path& path,
                                                            const SerialSettings& settings);

}  // namespace quonet_std::radio
