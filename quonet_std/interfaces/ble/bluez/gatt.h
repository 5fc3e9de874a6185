#pragma once
// The GATT service every node exports in the peripheral role: the notify,
// write and identity characteristics under the Varimesh service UUID,
// registered with the adapter's GattManager1.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr std::string_view BLE_NOTIFY_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e4";
inline constexpr std::string_view BLE_WRITE_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e5";
inline constexpr std::string_view BLE_IDENTITY_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e6";

struct GattApplication;

// While it lives the application stays registered; dropping it unregisters
// the application, removes its objects, stops its subscriptions and ends
// the stream of write requests.
class GattApplicationHandle {
 public:
  GattApplicationHandle() = default;
  explicit GattApplicationHandle(std::shared_ptr<GattApplication> app) : app_(std::move(app)) {}
  GattApplicationHandle(GattApplicationHandle&&) noexcept = default;
  GattApplicationHandle& operator=(GattApplicationHandle&& other) noexcept;
  GattApplicationHandle(const GattApplicationHandle&) = delete;
  GattApplicationHandle& operator=(const GattApplicationHandle&) = delete;
  ~GattApplicationHandle() { reset(); }

  void reset();
  explicit operator bool() const { return app_ != nullptr; }
  // The application's root object path.
  const std::string& root() const;

 private:
  std::shared_ptr<GattApplication> app_;
};

asio::awaitable<std::expected<GattApplicationHandle, DbusError>> register_gatt_application(
    std::string name, const BluezAdapter& adapter, BleEventSender events, quonet_core::Hash16 identity);

}  // namespace quonet_std::interfaces::ble::bluez
