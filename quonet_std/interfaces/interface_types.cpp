// The table of configurable interface types. A new kind is one row here and
// a builder in its own folder.

#include "quonet_std/config/interface_types.h"
#include "quonet_std/interfaces/auto/build.h"
#include "quonet_std/interfaces/ble/build.h"
#include "quonet_std/interfaces/i2p/build.h"
#include "quonet_std/interfaces/kiss/build.h"
#include "quonet_std/interfaces/pipe/build.h"
#include "quonet_std/interfaces/serial/build.h"
#include "quonet_std/interfaces/tcp/build.h"
#include "quonet_std/interfaces/udp/build.h"
#include "quonet_std/interfaces/vnode/build.h"

namespace quonet_std::config {

namespace {

using quonet_core::InterfaceKind;
using enum IngressDefault;

// The medium and the default IFAC size go together in this table: the SLOW rows carry
// SLOW_IFAC_SIZE and the FAST rows FAST_IFAC_SIZE. A new row should keep the two columns in step.
constexpr bool SLOW = true;
constexpr bool FAST = false;

// clang-format off
constexpr InterfaceType INTERFACE_TYPES[] = {
    // name            kind                  medium default IFAC    ingress          builder
    {TCP_SERVER_TYPE,  InterfaceKind::Tcp,   FAST, FAST_IFAC_SIZE, On,              interfaces::tcp::build_tcp_server_interface},
    {TCP_CLIENT_TYPE,  InterfaceKind::Tcp,   FAST, FAST_IFAC_SIZE, Off,             interfaces::tcp::build_tcp_client_interface},
    {UDP_TYPE,         InterfaceKind::Udp,   FAST, FAST_IFAC_SIZE, Off,             interfaces::udp::build_udp_interface},
    {I2P_TYPE,         InterfaceKind::I2p,   FAST, FAST_IFAC_SIZE, WhenConnectable, interfaces::i2p::build_i2p_interface},
    {BLE_TYPE,         InterfaceKind::Ble,   FAST, FAST_IFAC_SIZE, On,              interfaces::ble::build_ble_interface},
    {AUTO_TYPE,        InterfaceKind::Auto,  FAST, FAST_IFAC_SIZE, On,              interfaces::auto_::build_auto_interface},
    {PIPE_TYPE,        InterfaceKind::Pipe,  SLOW, SLOW_IFAC_SIZE, On,              interfaces::pipe::build_pipe_interface},
    {KISS_TYPE,        InterfaceKind::Kiss,  SLOW, SLOW_IFAC_SIZE, On,              interfaces::kiss::build_kiss_interface},
    {VNODE_TYPE,       InterfaceKind::VNode, SLOW, SLOW_IFAC_SIZE, On,              interfaces::vnode::build_vnode_interface},
    {SERIAL_TYPE,      InterfaceKind::Serial, SLOW, SLOW_IFAC_SIZE, On,             interfaces::serial::build_serial_interface},
    {AX25_KISS_TYPE,   InterfaceKind::Kiss,  SLOW, SLOW_IFAC_SIZE, On,              interfaces::kiss::build_kiss_interface},
    {VNODE_MULTI_TYPE, InterfaceKind::VNode, SLOW, SLOW_IFAC_SIZE, On,              interfaces::vnode::build_vnode_multi_interface},
};
// clang-format on

}  // namespace

// The span points into a table with static storage, so a caller may hold it for the whole run of
// the program.
std::span<const InterfaceType> interface_types() { return INTERFACE_TYPES; }

// Matches the exact, case-sensitive name from the first row down. Kind or builder would not do as
// a key: KISS_TYPE and AX25_KISS_TYPE share both, and build_kiss_interface tells them apart again
// by the type name.
const InterfaceType* find_interface_type(std::string_view name) {
  for (const InterfaceType& type : INTERFACE_TYPES) {
    // The loop variable must stay a reference: with a copy, the address returned here would dangle
    // as soon as the function returns.
    if (type.name == name) return &type;
  }
  // An unknown name gives null and no error text, so the caller has to test the pointer before it
  // uses the builder.
  return nullptr;
}

}  // namespace quonet_std::config
