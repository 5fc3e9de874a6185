#pragma once
// One open serial port as the radio-board interface drives it: reads that
// wait until a deadline, and whole writes, all awaited on the port's
// executor. Nothing is cancelled: a readiness wait left pending when a
// deadline passes is taken up by the next read (see task_wakeup.h).

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/radio/serial_port.h"

namespace quonet_std::interfaces::serial {

using Clock = std::chrono::steady_clock;

enum class ReadStatus : std::uint8_t { Data, Eof, Error, Timeout };

struct ReadResult {
  ReadStatus status = ReadStatus::Timeout;
  std::size_t size = 0;
  std::error_code error;
};

class SerialLink {
 public:
  explicit SerialLink(radio::SerialPort port);
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // What is there now; Timeout when nothing is.
  ReadResult try_read(std::span<std::uint8_t> buffer);
  // Waits for bytes until the deadline.
  asio::awaitable<ReadResult> read_until(std::span<std::uint8_t> buffer, Clock::time_point deadline);
  // The whole of `bytes`; the system's error when a write fails.
  asio::awaitable<std::error_code> write_all(quonet_core::ByteView bytes);
  // Starts the readiness wait unless one is pending or has fired.
  void arm_readable();
  // Until woken or the deadline.
  asio::awaitable<void> wait(Clock::time_point deadline);
  // A readiness wait that failed, once.
  std::error_code take_wait_error();

  const SharedWakeup& wakeup() const { return wakeup_; }
  void close();

 private:
  radio::SerialPort::Stream port_;
  asio::steady_timer timer_;
  SharedWakeup wakeup_;
  SharedReadinessWatch readable_;
  SharedReadinessWatch writable_;
};

}  // namespace quonet_std::interfaces::serial
