/*
 * Moves bytes over one open serial port by calling the system's read and write directly, and waits
 * on the executor only when the port reports that it would block. Read and write readiness share
 * one wakeup, so a wake does not say which side fired; both waiting loops therefore check again
 * after waking.
 */
#include "quonet_std/interfaces/serial/serial_link.h"

#include <unistd.h>

#include <cerrno>

namespace quonet_std::interfaces::serial {

SerialLink::SerialLink(radio::SerialPort port)
    : port_(std::move(port.stream())),
      timer_(port_.get_executor()),
      wakeup_(std::make_shared<TaskWakeup>()),
      readable_(std::make_shared<ReadinessWatch>()),
      writable_(std::make_shared<ReadinessWatch>()) {}

// `buffer` must not be empty: a zero-length read returns 0, which is reported here as Eof.
ReadResult SerialLink::try_read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(port_.native_handle(), buffer.data(), buffer.size());
    if (n > 0) return ReadResult{ReadStatus::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return ReadResult{ReadStatus::Eof, 0, {}};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The port is drained, so the old readiness is spent; left set, it would keep `arm_readable`
      // from starting a new wait.
      readable_->ready = false;
      return ReadResult{};
    }
    return ReadResult{ReadStatus::Error, 0, std::error_code(error, std::system_category())};
  }
}

void SerialLink::arm_readable() { arm_readiness(port_, radio::SerialPort::Stream::wait_read, readable_, wakeup_); }

std::error_code SerialLink::take_wait_error() { return std::exchange(readable_->error, {}); }

asio::awaitable<void> SerialLink::wait(Clock::time_point deadline) {
  co_await wait_for_wakeup(wakeup_, timer_, deadline);
}

asio::awaitable<ReadResult> SerialLink::read_until(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
  for (;;) {
    ReadResult r = try_read(buffer);
    if (r.status != ReadStatus::Timeout) co_return r;
    // Checked after the read, so a deadline already past still collects bytes that are waiting.
    if (Clock::now() >= deadline) co_return r;
    arm_readable();
    co_await wait(deadline);
    if (auto error = take_wait_error()) co_return ReadResult{ReadStatus::Error, 0, error};
  }
}

// Has no deadline, and the memory behind `bytes` must outlive the await. If 64 of 100 bytes are
// accepted, the loop goes on with the remaining 36.
asio::awaitable<std::error_code> SerialLink::write_all(quonet_core::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(port_.native_handle(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    // A write that returns 0 does not set errno, so EIO stands in for a stale value.
    const int error = n == 0 ? EIO : errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return std::error_code(error, std::system_category());
    writable_->ready = false;
    arm_readiness(port_, radio::SerialPort::Stream::wait_write, writable_, wakeup_);
    while (!writable_->ready && !writable_->error) co_await wait(Clock::time_point::max());
    if (auto error_code = std::exchange(writable_->error, {})) co_return error_code;
    writable_->ready = false;
  }
  co_return std::error_code{};
}

void SerialLink::close() {
  std::error_code ignored;
  port_.close(ignored);
}

}  // namespace quonet_std::interfaces::serial
