#pragma once
// The shape shared by the interfaces that one long-lived task serves (a TCP
// client, a KISS TNC, a radio board on a serial port, a piped program): their
// queues, offline until the task says otherwise, and the task's end, which
// closes the outbound queue with what it held and ends the inbound stream,
// telling the event loop that the interface has gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quonet_core/bytes.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::stream {

// What every task-driven interface starts from: both queues hold
// `buffer_size` packets, in full mode.
inline driver::InterfaceSettings task_interface_settings(InterfaceId id, std::string name, std::size_t buffer_size,
                                                         quonet_core::InterfaceKind kind, std::uint32_t hw_mtu) {
  driver::InterfaceSettings settings;
  settings.id = id;
  settings.name = std::move(name);
  settings.buffer_size = buffer_size;
  settings.inbound_capacity = buffer_size;
  settings.hw_mtu = hw_mtu;
  settings.kind = static_cast<std::uint8_t>(kind);
  settings.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  return settings;
}

// Both queues hold `buffer_size` packets; 0 is a configuration error.
inline std::expected<NewInterface, RuntimeError> make_task_interface(
    InterfaceId id, std::string name, std::size_t buffer_size, quonet_core::InterfaceKind kind, std::uint32_t hw_mtu,
    std::optional<std::uint32_t> bitrate = std::nullopt) {
  driver::InterfaceSettings settings = task_interface_settings(id, std::move(name), buffer_size, kind, hw_mtu);
  settings.bitrate = bitrate;
  auto made = make_new_interface(std::move(settings), false);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  return std::move(*made);
}

// What the task is handed of its interface.
struct InterfaceTaskEnds {
  std::shared_ptr<driver::BoundedQueue<quonet_core::Bytes>> inbound;
  OutboundSource outbound;
  std::shared_ptr<InterfaceStats> stats;
  std::shared_ptr<InterfaceFlags> flags;
};

// Runs `task`; what it throws is logged under `log_target` as
// "{failed}: {what}". Then the interface's queues end.
inline asio::awaitable<void> serve_interface_task(std::string failed, std::string_view log_target,
                                                  InterfaceTaskEnds ends, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    quonet_core::log::messagef(log_target, quonet_core::log::Level::Error, "{}: {}", failed, e.what());
  }
  ends.outbound->close();
  ends.inbound->finish();
}

// Starts on `runtime` the task that `make_task(ends)` returns for the
// interface `made`, served as above. `log_target` outlives the task.
template <typename MakeTask>
void spawn_interface_task(const asio::any_io_executor& runtime, NewInterface& made, std::string failed,
                          std::string_view log_target, MakeTask&& make_task) {
  InterfaceTaskEnds ends{made.handle.inbound, std::make_shared<OutboundTake>(std::move(made.handle.outbound)),
                         made.handle.stats, made.entry.flags};
  asio::awaitable<void> task = std::forward<MakeTask>(make_task)(ends);
  asio::co_spawn(runtime, serve_interface_task(std::move(failed), log_target, std::move(ends), std::move(task)),
                 asio::detached);
}

}  // namespace quonet_std::interfaces::stream
