#pragma once
// Finding the NICs the auto interface runs on: one IPv6 link-local address
// per allowed NIC, with the NIC's index as the scope id of every socket
// address on it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "quonet_std/interfaces/auto/addressing.h"

namespace quonet_std::interfaces::auto_ {

struct NicAddress {
  std::string name;
  Ipv6Address address{};
  std::uint32_t index = 0;

  friend bool operator==(const NicAddress&, const NicAddress&) = default;
};

// One address of one network interface as the system lists it. An IPv4
// address fills the first 4 bytes.
struct InterfaceAddressEntry {
  std::string name;
  bool ipv6 = false;
  Ipv6Address address{};
};

// Every IPv4 and IPv6 address of every interface, in the system's order,
// or the errno of a failed enumeration.
std::expected<std::vector<InterfaceAddressEntry>, int> list_interface_addresses();

// The system's name-to-index lookup; 0 when unknown.
std::uint32_t system_interface_index(const std::string& name);

// The selection rules over a given address list: link-local IPv6 only, the
// docker/veth/br- prefixes never, `devices` and `ignored_devices` applied,
// the first address of a NIC in list order wins, and a NIC without an
// index is left out with a warning.
std::vector<NicAddress> select_nics(const AutoInterfaceSettings& settings,
                                    const std::vector<InterfaceAddressEntry>& entries,
                                    const std::function<std::uint32_t(const std::string&)>& index_of);

// The same over the system's own list. Never fails: an enumeration failure
// is a warning and an empty result.
std::vector<NicAddress> scan_nics(const AutoInterfaceSettings& settings);

}  // namespace quonet_std::interfaces::auto_
