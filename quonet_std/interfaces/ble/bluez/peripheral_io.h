#pragma once
// Bytes between this node, as a GATT peripheral, and its centrals: the
// write sockets BlueZ acquires from our write characteristic, one reader per
// socket feeding the interface task, and notifications through the
// subscriptions the interface task collected.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

class DbusIncomingCall;

// One AcquireWrite of BlueZ, waiting for its socket.
struct WriteRequest {
  std::shared_ptr<DbusIncomingCall> call;
  std::string device;  // the device's object path
  std::optional<std::uint16_t> mtu;
};

// Takes the write requests until their stream ends (the application went
// away); starts one reader per accepted socket and waits for none.
asio::awaitable<void> accept_write_sockets(std::string name, BleEventSender events,
                                           driver::QueueReceiver<WriteRequest> requests);

// The packets of one write socket, each at most `mtu` bytes.
class WriteSocketPackets {
 public:
  // Takes `fd` (non-blocking, close-on-exec) and closes it when it goes.
  WriteSocketPackets(const asio::any_io_executor& executor, int fd, std::size_t mtu);
  // One message (empty when the peer closed its end), or the read error.
  asio::awaitable<std::expected<quonet_core::Bytes, std::error_code>> next();

 private:
  asio::posix::stream_descriptor socket_;
  std::size_t mtu_;
};

// Hands every packet of the socket to the interface task as PeripheralData,
// and its end as one PeripheralClosed.
asio::awaitable<void> read_write_socket(int fd, BleEventSender events, BleAddress address, std::uint64_t mtu);

// Emits `value` on the first subscription that takes it, dropping stopped
// ones from `subscriptions` first; false when none took it.
bool notify_subscribers(std::vector<std::shared_ptr<NotifySubscription>>& subscriptions, quonet_core::ByteView value);

}  // namespace quonet_std::interfaces::ble::bluez
