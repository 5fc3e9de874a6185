/*
 * Opens a terminal device in raw mode and offers it as coroutine reads and writes on an Asio
 * stream. Opening validates the settings, configures the descriptor and only then hands it to the
 * stream, which owns it from there on. Failures come back as error codes in the result. Timed
 * reads race a timer against the read through a small shared record, and draining polls the
 * kernel's output queue before it makes the one blocking call.
 */
#include "quonet_std/radio/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace quonet_std::radio {

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// Termios takes speeds as named constants, not as numbers, so a rate without an entry here is
// refused rather than rounded.
std::optional<speed_t> speed_constant(std::uint32_t speed) {
  switch (speed) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    default:
      return std::nullopt;
  }
}

std::optional<tcflag_t> size_flag(std::uint8_t databits) {
  switch (databits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return std::nullopt;
  }
}

// Closes the descriptor on every early return of open_serial_port. After release() it holds -1 and
// its destructor does nothing.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// Named, not anonymous: it lives in the frame of a coroutine.
namespace serial_detail {
// Shared by a timed read and its timer handler, so that each can tell whether the other finished
// first.
struct ReadWatch {
  bool done = false;
  bool timed_out = false;
};
}  // namespace serial_detail

// Changes only the fields it sets, so the caller may pass a zeroed structure or one read from a
// device. Invalid settings are refused before tio is touched.
std::expected<void, std::error_code> make_serial_termios(const SerialSettings& settings, termios& tio) {
  const auto speed = speed_constant(settings.speed);
  const auto size = size_flag(settings.databits);
  if (!speed || !size || (settings.stopbits != 1 && settings.stopbits != 2)) {
    return std::unexpected(errno_code(EINVAL));
  }
  ::cfmakeraw(&tio);
  // Raw mode leaves some flow control, stop bit and parity flags as it found them, so what an
  // earlier user of the device set is cleared here before the wanted flags are added.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, so a device that raises no carrier still works;
  // without CREAD nothing would be received.
  tio.c_cflag |= *size | CLOCAL | CREAD;
  if (settings.parity != SerialParity::none) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    // PARENB alone means even parity; PARODD turns it to odd.
    if (settings.parity == SerialParity::odd) tio.c_cflag |= PARODD;
  }
  if (settings.stopbits == 2) tio.c_cflag |= CSTOPB;
  // A blocking read would return after the first byte; the descriptor is
  // non-blocking anyway, and Asio waits for readiness.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<SerialPort, std::error_code> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::filesystem::path& path,
                                                            const SerialSettings& settings) {
  // A trial run on a scratch structure: bad settings fail here, before opening the device can have
  // any effect on it.
  termios wanted{};
  if (auto made = make_serial_termios(settings, wanted); !made) return std::unexpected(made.error());

  // O_NONBLOCK also keeps the open itself from waiting for a carrier, since CLOCAL is not set yet.
  FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
  if (::isatty(fd.get()) == 0) return std::unexpected(errno_code(ENOTTY));

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return std::unexpected(errno_code(errno));
  // The device's other fields (line discipline, special characters) stay.
  if (auto made = make_serial_termios(settings, tio); !made) return std::unexpected(made.error());
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return std::unexpected(errno_code(errno));

  SerialPort::Stream stream(executor);
  std::error_code ec;
  stream.assign(fd.get(), ec);
  if (ec) return std::unexpected(ec);
  // Given up only after assign succeeded. Earlier, the guard must still close the descriptor;
  // later, guard and stream would both close it.
  fd.release();
  return SerialPort(std::move(stream));
}

asio::awaitable<std::expected<std::size_t, std::error_code>> SerialPort::read_some(std::span<std::uint8_t> buffer) {
  std::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

// The read is not abandoned at the deadline but cancelled by the timer, and its completion resumes
// this coroutine. Cancelling ends every operation pending on the stream, so a write running at the
// same time would be cut off too.
asio::awaitable<std::expected<std::size_t, std::error_code>> SerialPort::read_some_until(
    std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline) {
  // The timer's handler may run after this frame is gone: it keeps what it
  // touches alive itself.
  auto watch = std::make_shared<serial_detail::ReadWatch>();
  auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
  timer->expires_at(deadline);
  timer->async_wait([watch, timer, this](const std::error_code& ec) {
    // An error means the timer was cancelled. The done flag covers a handler that was already
    // queued when the read finished.
    if (ec || watch->done) return;
    watch->timed_out = true;
    std::error_code ignored;
    stream_.cancel(ignored);
  });
  std::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  // Set before the cancel, which cannot reach a handler that is already queued; without the flag
  // that handler would cancel the next read on this stream.
  watch->done = true;
  timer->cancel();
  // A cancelled read reports an aborted operation; only if the timer caused it does that become
  // timed_out. Bytes that arrived are returned even if the timer fired as well.
  if (ec) co_return std::unexpected(watch->timed_out ? std::error_code(asio::error::timed_out) : ec);
  co_return n;
}

asio::awaitable<std::expected<void, std::error_code>> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

// The limit covers the polling of the queue, not the closing tcdrain, which blocks the thread.
asio::awaitable<std::expected<void, std::error_code>> SerialPort::drain(std::chrono::steady_clock::duration limit) {
  // A stream that is no terminal (a channel standing in for the device) has
  // no line to wait for.
  if (::isatty(native_handle()) != 1) co_return std::expected<void, std::error_code>{};
  // A poll step well below a frame's time on the line at the usual speeds.
  constexpr std::chrono::milliseconds step{1};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    int queued = 0;
    if (::ioctl(native_handle(), TIOCOUTQ, &queued) != 0) co_return std::unexpected(errno_code(errno));
    // Tested before the deadline, so an empty queue succeeds even with a limit of zero.
    if (queued <= 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::error_code(asio::error::timed_out));
    }
    timer.expires_after(step);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // What is left sits in the device's own transmit buffer, a few
  // characters' time.
  while (::tcdrain(native_handle()) != 0) {
    // A signal may interrupt the wait, which then simply starts again.
    if (errno != EINTR) co_return std::unexpected(errno_code(errno));
  }
  co_return std::expected<void, std::error_code>{};
}

// Operations still pending complete with an aborted error; an error from the close itself is
// dropped.
void SerialPort::close() {
  std::error_code ignored;
  stream_.close(ignored);
}

}  // namespace quonet_std::radio
