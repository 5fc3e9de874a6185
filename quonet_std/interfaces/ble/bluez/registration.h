#pragma once
// What registering objects with BlueZ leaves behind: the exported objects
// and the way to take them back. Dropping the registration removes the
// objects and sends BlueZ the matching Unregister call without waiting.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"

namespace quonet_std::interfaces::ble::bluez {

class BluezRegistered {
 public:
  virtual ~BluezRegistered() = default;
  virtual void close() = 0;
  // The object path registered with BlueZ.
  std::string path;
};

class BluezRegistration {
 public:
  BluezRegistration() = default;
  explicit BluezRegistration(std::shared_ptr<BluezRegistered> object) : object_(std::move(object)) {}
  BluezRegistration(BluezRegistration&&) noexcept = default;
  BluezRegistration& operator=(BluezRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::move(other.object_);
    }
    return *this;
  }
  BluezRegistration(const BluezRegistration&) = delete;
  BluezRegistration& operator=(const BluezRegistration&) = delete;
  ~BluezRegistration() { reset(); }

  void reset() {
    if (object_) object_->close();
    object_.reset();
  }
  explicit operator bool() const { return object_ != nullptr; }
  const std::string& path() const {
    static const std::string none;
    return object_ ? object_->path : none;
  }

 private:
  std::shared_ptr<BluezRegistered> object_;
};

// `method`(object_path, {}) on the adapter's `interface`, within the
// adapter's call timeout.
asio::awaitable<std::expected<void, DbusError>> bluez_register(const BluezAdapter& adapter, const char* interface,
                                                               const char* method, const std::string& object_path);
// `method`(object_path) on the adapter's `interface`, sent without waiting
// for the answer.
void bluez_unregister(const std::weak_ptr<DbusConnection>& bus, const std::string& adapter_path, const char* interface,
                      const char* method, const std::string& object_path);

}  // namespace quonet_std::interfaces::ble::bluez
