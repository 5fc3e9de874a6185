#pragma once
// The configurable interface types, one row each: the name a configuration
// gives, the transport's kind byte, whether the medium is a slow radio-like
// link, the access-code size used when `ifac_size` is unset, whether ingress
// control is on when unset, and the builder that starts it.
//
// The rows are defined beside the builders (interfaces/interface_types.cpp);
// the configuration reads them through this header without seeing what the
// builders need. A new interface kind is one row there and one builder in its
// own folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "quonet_core/interface_kind.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {
class InterfaceEntry;
struct InterfaceBuildContext;
}  // namespace quonet_std::driver

namespace quonet_std::config {

struct InterfaceConfig;

inline constexpr std::string_view TCP_CLIENT_TYPE = "TCPClientInterface";
inline constexpr std::string_view TCP_SERVER_TYPE = "TCPServerInterface";
inline constexpr std::string_view UDP_TYPE = "UDPInterface";
inline constexpr std::string_view I2P_TYPE = "I2PInterface";
inline constexpr std::string_view AUTO_TYPE = "AutoInterface";
inline constexpr std::string_view PIPE_TYPE = "PipeInterface";
inline constexpr std::string_view BLE_TYPE = "BLEInterface";
inline constexpr std::string_view KISS_TYPE = "KISSInterface";
inline constexpr std::string_view AX25_KISS_TYPE = "AX25KISSInterface";
inline constexpr std::string_view VNODE_TYPE = "VNodeInterface";
inline constexpr std::string_view VNODE_MULTI_TYPE = "VNodeMultiInterface";
inline constexpr std::string_view SERIAL_TYPE = "SerialInterface";
// Interfaces the node makes itself for its shared-instance clients; no
// configuration names them.
inline constexpr std::string_view LOCAL_SERVER_TYPE = "LocalServerInterface";
inline constexpr std::string_view LOCAL_CLIENT_TYPE = "LocalClientInterface";

// The entries the caller takes over, in creation order (empty: nothing to
// add, the interfaces register themselves), or the error that ends the build.
using BuildResult = std::expected<std::vector<driver::InterfaceEntry>, RuntimeError>;

// Starts the interfaces of one configured entry. `index` is the entry's
// InterfaceId. May block in the system resolver: never on the event loop.
using InterfaceBuilder = BuildResult (*)(std::uint64_t index, const InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context);

// Access-code sizes in bytes: short on slow media, where every byte costs
// airtime.
inline constexpr std::size_t SLOW_IFAC_SIZE = 8;
inline constexpr std::size_t FAST_IFAC_SIZE = 16;

// Ingress control when the entry does not configure it.
enum class IngressDefault : std::uint8_t {
  Off,
  On,
  // On for an endpoint others connect to (`connectable`), off otherwise.
  WhenConnectable,
};

struct InterfaceType {
  std::string_view name;
  quonet_core::InterfaceKind kind;
  // A slow, shared medium (radios, serial links, pipes to them).
  bool slow;
  std::size_t default_ifac_size;
  IngressDefault ingress;
  // Absent while this build has no interface of the type: configuring one
  // is an error rather than a node that silently never hears anything.
  InterfaceBuilder build;
};

// Every configurable type, in the order the configuration documents them.
std::span<const InterfaceType> interface_types();

// The row of the exact (case-sensitive) type name, or none.
const InterfaceType* find_interface_type(std::string_view name);

}  // namespace quonet_std::config
