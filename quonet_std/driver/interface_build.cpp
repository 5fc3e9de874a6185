/*
 * Turns one configured interface entry into interface entries for the caller. The dispatcher
 * checks the test knob and the access-code settings first, then finds the type's row in the
 * configuration table and calls its build function. What comes back is stamped with the row's kind
 * byte and, when a code was derived, given that code. The first failure ends the build.
 */
#include "quonet_std/driver/interface_build.h"

#include <fmt/format.h>

#include <algorithm>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_std/driver/node_handle.h"

namespace quonet_std::driver {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

}  // namespace

// Failures 0 and 1 both give 12 s; 2 gives 24, 5 gives 192, and 6 would give 384 but is cut to
// 300. The exponent stops at 16 because shifting a 32-bit value by 32 or more is undefined.
double autoconnect_backoff_secs(std::uint32_t failures) {
  const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min(12.0 * static_cast<double>(std::uint32_t{1} << k), 300.0);
}

quonet_core::Hash32 endpoint_hash(std::string_view host, bool has_port, std::uint16_t port) {
  const std::string text = has_port ? fmt::format("{}:{}", host, port) : std::string(host);
  return quonet_core::full_hash(quonet_core::as_bytes(text));
}

// Storage directory, identity hash, announce-rate defaults and factory keep their defaults here.
// An empty factory selects the real one.
InterfaceBuildContext interface_build_context(const ServicesContext& services) {
  InterfaceBuildContext context;
  context.executor = services.executor;
  context.next_interface_id = services.next_interface_id;
  context.new_interface_tx = services.new_interface;
  context.reconnected_tx = services.reconnected;
  context.interface_notice_tx = services.tunnel_synthesis;
  context.peer_events = services.peer_events;
  context.registry = services.registry;
  context.socket_hook = services.socket_hook;
  context.corrupt_every = services.corrupt_every;
  context.shared_lines = services.shared_lines;
  return context;
}

BuildResult build_interface(std::uint64_t index, const config::InterfaceConfig& config,
                            const InterfaceBuildContext& context) {
  const std::string& type = config.type;
  if (config.test_drop_direct_ingress) {
    if (type != config::VNODE_TYPE && type != config::SERIAL_TYPE) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("interface '{}': test_drop_direct_ingress is only supported on {} and {}, not {}", config.name,
                      config::VNODE_TYPE, config::SERIAL_TYPE, type)));
    }
    if (config.networkname || config.passphrase) {
      return std::unexpected(RuntimeError::configuration(fmt::format(
          "interface '{}': test_drop_direct_ingress is incompatible with IFAC (networkname/passphrase): IFAC "
          "prepends material before the flags byte, so the wire hops byte is no longer at raw[1]; remove the IFAC "
          "keys or the test knob",
          config.name)));
    }
  }
  // An entry meant to be closed never runs open: without a code, no build.
  auto ifac = build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  // Runs before the type's builder, so a refused entry has started nothing.
  if ((config.networkname || config.passphrase) && !*ifac) {
    return std::unexpected(RuntimeError::configuration(
        fmt::format("interface '{}': no IFAC code could be derived from its networkname/passphrase", config.name)));
  }

  const config::InterfaceType* row = config::find_interface_type(type);
  if (row == nullptr) {
    if (config.name.empty()) {
      messagef(INTERFACE_BUILD_LOG, Level::Warn, "Unknown interface type: {}", type);
    } else {
      messagef(INTERFACE_BUILD_LOG, Level::Warn, "Unknown interface type: {} (interface '{}', not built)", type,
               config.name);
    }
    // An unknown type counts as success with nothing to add, so one unrecognised section does not
    // end the build with an error, unlike a known type without a builder below.
    return std::vector<InterfaceEntry>{};
  }
  if (row->build == nullptr) {
    // A configured radio or link that is silently skipped would look like a
    // working node that never hears anything.
    return std::unexpected(RuntimeError::configuration(
        fmt::format("interface '{}': type {} is not available in this build", config.name, type)));
  }
  BuildResult built = row->build(index, config, context);
  if (!built) {
    // Every failure names the section it is about, so that a daemon with
    // several interfaces says which one stopped it.
    RuntimeError error = std::move(built.error());
    // The prefix test keeps a message that already names its section from being prefixed twice.
    if (!config.name.empty() && !error.detail.starts_with("interface '")) {
      error.detail = fmt::format("interface '{}': {}", config.name, error.detail);
    }
    return std::unexpected(std::move(error));
  }
  for (InterfaceEntry& entry : *built) entry.kind_byte = static_cast<std::uint8_t>(row->kind);
  // Reaches only the entries returned by the builder; interfaces that register themselves over the
  // channel are not in this list.
  if (*ifac) {
    auto applied = apply_ifac_to_entries(config, *built);
    if (!applied) return std::unexpected(applied.error());
  }
  return built;
}

}  // namespace quonet_std::driver
