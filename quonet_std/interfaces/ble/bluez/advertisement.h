#pragma once
// The advertisement object this node registers with the adapter's
// LEAdvertisingManager1: the service UUID, the node record under company
// 0xFFFF and the local name.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"

namespace quonet_std::interfaces::ble::bluez {

struct BleAdvertisement;

// While it lives the advertisement stays registered; dropping it sends
// UnregisterAdvertisement and removes the object.
class BleAdvertisementRegistration {
 public:
  BleAdvertisementRegistration() = default;
  explicit BleAdvertisementRegistration(std::shared_ptr<BleAdvertisement> advert) : advert_(std::move(advert)) {}
  BleAdvertisementRegistration(BleAdvertisementRegistration&&) noexcept = default;
  BleAdvertisementRegistration& operator=(BleAdvertisementRegistration&& other) noexcept;
  BleAdvertisementRegistration(const BleAdvertisementRegistration&) = delete;
  BleAdvertisementRegistration& operator=(const BleAdvertisementRegistration&) = delete;
  ~BleAdvertisementRegistration() { reset(); }

  void reset();
  explicit operator bool() const { return advert_ != nullptr; }
  const std::string& path() const;

 private:
  std::shared_ptr<BleAdvertisement> advert_;
};

asio::awaitable<std::expected<BleAdvertisementRegistration, DbusError>> register_ble_advertisement(
    const BluezAdapter& adapter, std::string name, quonet_core::Hash16 identity, unsigned free_slots);

}  // namespace quonet_std::interfaces::ble::bluez
