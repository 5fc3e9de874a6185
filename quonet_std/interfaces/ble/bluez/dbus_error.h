#pragma once
// What a D-Bus call can fail with: the error name the bus or the peer gave
// and its message. Free of libdbus, so callers of the BlueZ client need not
// see it.

#include <string>

namespace quonet_std::interfaces::ble::bluez {

struct DbusError {
  std::string name;
  std::string message;

  // "name: message", or the name alone.
  std::string text() const { return message.empty() ? name : name + ": " + message; }
};

}  // namespace quonet_std::interfaces::ble::bluez
