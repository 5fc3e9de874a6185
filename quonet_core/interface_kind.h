#pragma once
// The kind of medium an interface runs on, kept with each interface as one
// byte and shown as the interface's configuration type name.

#include <cstdint>
#include <string_view>

namespace quonet_core {

enum class InterfaceKind : std::uint8_t {
  Tcp = 0,
  Udp = 1,
  I2p = 2,
  Serial = 3,
  VNode = 4,
  Kiss = 5,
  LocalClient = 6,
  Pipe = 7,
  ByteChannel = 8,
  Auto = 9,
  Ble = 10,
  // A configured type that maps to none of the kinds above; also reported for
  // an interface whose kind was never recorded.
  Other = 11,
};

// The kind of a configured interface, by its exact (case-sensitive) type name.
InterfaceKind interface_kind_for_type(std::string_view type_name);

// The configuration type name shown for an interface of the given kind byte.
// A TCP interface is told apart as server or client by its name; for kind 11
// (and any byte beyond the known kinds) the name's prefix decides, and a name
// that matches no prefix is shown as "Interface".
std::string_view interface_type_name(std::uint8_t kind, std::string_view name);

}  // namespace quonet_core
