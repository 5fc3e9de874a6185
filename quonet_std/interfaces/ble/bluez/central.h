#pragma once
// The central role's connection to one dialled peer: the set-up (connect,
// find the service and its three characteristics, read the peer's
// identity, ask the interface task to admit the link, subscribe, write our
// identity) under one 20-second deadline, then the link's I/O (each
// notification to the interface task, each command batch written to the
// peer, batches spaced by 100 ms), and at the end a Disconnect and a
// CentralClosed, whatever happened.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/bluez/device.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr std::chrono::seconds BLE_CENTRAL_SETUP_DEADLINE{20};
inline constexpr std::uint64_t BLE_CENTRAL_BATCH_GAP_MS = 100;
// An item shorter than this, alone in its batch, is written without spacing.
inline constexpr std::size_t BLE_CENTRAL_SHORT_ITEM = 5;
// The link MTU when the notify characteristic does not report one.
inline constexpr std::uint64_t BLE_CENTRAL_DEFAULT_MTU = 23;

inline constexpr const char* BLUEZ_SERVICES_UNRESOLVED = "GATT services have not been resolved for that Bluetooth device";
inline constexpr const char* BLE_LAYOUT_NOT_FOUND = "Pelora GATT layout not found on peer";

// What a central connection task is given when it is spawned.
struct CentralTask {
  std::string name;
  BluezAdapter adapter;
  quonet_core::Hash16 identity{};
  BleEventSender events;
  BleAddress address{};
};

// The values notified on the peer's notify characteristic, in arrival
// order, until the device disconnects or the characteristic goes.
struct NotificationStream {
  std::deque<quonet_core::Bytes> values;
  bool ended = false;
  SharedWakeup wakeup = std::make_shared<TaskWakeup>();
};

struct CentralLink {
  std::string write_path;
  std::shared_ptr<NotificationStream> notifications;
  // The signal matches that feed the stream; dropped with the link.
  std::vector<DbusSignalWatch> watches;
  BleCommandReceiver commands;
};

struct CentralRefused {};
struct CentralTimedOut {};
// Established (the link), refused, failed (the client error) or timed out.
using CentralSetup = std::variant<CentralLink, CentralRefused, DbusError, CentralTimedOut>;

// The set-up, abandoned where it stands at `until`.
asio::awaitable<CentralSetup> connect_central(const CentralTask& task, SteadyDeadline until);

// Runs until the notifications end, the command channel closes, a
// CentralData cannot be delivered or a write fails.
asio::awaitable<void> run_central_io(CentralLink link, const CentralTask& task);

// The whole task: set-up, I/O, Disconnect, CentralClosed.
asio::awaitable<void> run_central_connection(CentralTask task);

// A batch of one item shorter than 5 bytes: written without spacing.
bool central_batch_is_short(const BleCommandBatch& batch);
// How long a spaced batch waits, `now_ms` after link start, when the last
// spaced batch ended at `last_end_ms`.
std::uint64_t central_batch_wait_ms(std::optional<std::uint64_t> last_end_ms, std::uint64_t now_ms);
// The link MTU for the notify characteristic's MTU property.
std::uint64_t central_link_mtu(std::optional<std::uint16_t> att_mtu);

}  // namespace quonet_std::interfaces::ble::bluez
