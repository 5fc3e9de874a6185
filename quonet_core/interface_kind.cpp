/*
 * Translates between configured interface type names and the one-byte kind by scanning small
 * constant tables. One direction needs an exact match and falls back to Other; the other turns a
 * kind byte into a type name and consults the interface's own name where the byte alone does not
 * settle it. Several type names share a kind, so a round trip can change the name:
 * AX25KISSInterface becomes Kiss and is shown as KISSInterface.
 */
#include "quonet_core/interface_kind.h"

#include <array>
#include <utility>

namespace quonet_core {
namespace interface_kind_detail {

constexpr std::array<std::pair<std::string_view, InterfaceKind>, 15> KINDS_BY_TYPE = {{
    {"TCPClientInterface", InterfaceKind::Tcp},
    {"TCPServerInterface", InterfaceKind::Tcp},
    {"UDPInterface", InterfaceKind::Udp},
    {"I2PInterface", InterfaceKind::I2p},
    {"SerialInterface", InterfaceKind::Serial},
    {"VNodeInterface", InterfaceKind::VNode},
    {"VNodeMultiInterface", InterfaceKind::VNode},
    {"KISSInterface", InterfaceKind::Kiss},
    {"AX25KISSInterface", InterfaceKind::Kiss},
    {"LocalInterface", InterfaceKind::LocalClient},
    {"LocalServerInterface", InterfaceKind::LocalClient},
    {"LocalClientInterface", InterfaceKind::LocalClient},
    {"PipeInterface", InterfaceKind::Pipe},
    {"AutoInterface", InterfaceKind::Auto},
    {"BLEInterface", InterfaceKind::Ble},
}};

// Type names of the kinds 1 to 10, whose name does not depend on the interface.
constexpr std::array<std::string_view, 10> FIXED_TYPE_NAMES = {
    "UDPInterface",  "I2PInterface",         "SerialInterface", "VNodeInterface",
    "KISSInterface", "LocalClientInterface", "PipeInterface",   "ByteChannelInterface",
    "AutoInterface", "BLEInterface"};

// First match wins: a name is typed by the earliest prefix it begins with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> TYPES_BY_PREFIX = {{
    {"AutoInterface", "AutoInterface"},
    {"auto/", "AutoInterface"},
    {"tcp_client", "TCPClientInterface"},
    {"TCPClient", "TCPClientInterface"},
    {"tcp_server", "TCPServerInterface"},
    {"TCPServer", "TCPServerInterface"},
    {"udp", "UDPInterface"},
    {"UDP", "UDPInterface"},
    {"local", "LocalClientInterface"},
    {"Local", "LocalClientInterface"},
}};

// The two prefixes match case-sensitively. A TCP interface with another name, even an empty one,
// is therefore shown as a client.
bool is_tcp_server_name(std::string_view name) {
  return name.starts_with("tcp_server") || name.starts_with("TCPServer");
}

}  // namespace interface_kind_detail

InterfaceKind interface_kind_for_type(std::string_view type_name) {
  for (const auto& [type, kind] : interface_kind_detail::KINDS_BY_TYPE) {
    if (type == type_name) return kind;
  }
  return InterfaceKind::Other;
}

std::string_view interface_type_name(std::uint8_t kind, std::string_view name) {
  if (kind == static_cast<std::uint8_t>(InterfaceKind::Tcp)) {
    return interface_kind_detail::is_tcp_server_name(name) ? "TCPServerInterface"
                                                           : "TCPClientInterface";
  }
  // Kind 0 has returned above, so kind - 1 cannot wrap: kind 1 reads slot 0 and kind 10 reads slot
  // 9. The table must stay in enum order.
  if (kind <= interface_kind_detail::FIXED_TYPE_NAMES.size()) {
    return interface_kind_detail::FIXED_TYPE_NAMES[kind - 1];
  }
  // Kind 11 and higher bytes end up here; an interface named "udp0" is shown as UDPInterface.
  for (const auto& [prefix, type] : interface_kind_detail::TYPES_BY_PREFIX) {
    if (name.starts_with(prefix)) return type;
  }
  return "Interface";
}

}  // namespace quonet_core
