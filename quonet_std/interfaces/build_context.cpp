/*
 * Settles the settings that interface builders share and forwards construction to the real
 * interface constructors. A builder takes its queue length, access-code settings and ingress
 * default from its config section here, then asks build_factory for the factory that starts the
 * interface. Bad settings come back as configuration errors in the returned value, so a builder
 * can stop before it opens a socket. The one piece of state kept between calls is the real
 * factory, made on first use and shared by contexts that bring none of their own.
 */
#include "quonet_std/interfaces/build_context.h"

#include <fmt/format.h>

#include <algorithm>

#include "quonet_std/interfaces/auto/orchestrator.h"

namespace quonet_std::driver {

namespace {

// Overrides the pure virtual constructors and forwards their arguments unchanged, so checks and
// defaults belong in the builders and not here. The I2P constructors and the other non-pure ones
// are not overridden: for those the base class bodies run.
class RealInterfaceFactory final : public InterfaceFactory {
 public:
  std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                               interfaces::tcp::TcpClientSettings settings) override {
    return interfaces::tcp::spawn_tcp_client(runtime, std::move(settings));
  }
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor& runtime, interfaces::tcp::TcpServerSettings settings) override {
    return interfaces::tcp::bind_tcp_server(runtime, std::move(settings));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor& runtime,
                                                                std::uint64_t index, std::string name,
                                                                asio::ip::udp::endpoint listen,
                                                                std::vector<ForwardTarget> targets) override {
    return interfaces::udp::new_udp_interface(runtime, index, std::move(name), listen, std::move(targets));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(const asio::any_io_executor& runtime,
                                                                          std::uint64_t index, std::string name,
                                                                          std::vector<ForwardTarget> targets) override {
    return interfaces::udp::new_udp_send_only_interface(runtime, index, std::move(name), std::move(targets));
  }
  std::expected<interfaces::AutoPeerCountReader, RuntimeError> start_auto_interface(
      const asio::any_io_executor& runtime, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
      interfaces::NewInterfaceSender new_interface_tx, interfaces::auto_::AutoInterfaceSettings settings) override {
    return interfaces::auto_::start_auto_interface(runtime, std::move(next_interface_id), std::move(new_interface_tx),
                                                   std::move(settings));
  }
  std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                   PipeSettings settings) override {
    return interfaces::pipe::spawn_pipe_interface(runtime, std::move(settings));
  }
};

}  // namespace

std::shared_ptr<InterfaceFactory> real_interface_factory() { return std::make_shared<RealInterfaceFactory>(); }

// The returned reference is borrowed. A factory from the context lives only as long as something
// holds its shared pointer, while the real one stays until the program exits.
InterfaceFactory& build_factory(const InterfaceBuildContext& context) {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<InterfaceFactory> real = real_interface_factory();
  return context.factory ? *context.factory : *real;
}

std::expected<std::size_t, RuntimeError> interface_buffer_size(const config::InterfaceConfig& config,
                                                               std::size_t fallback) {
  const std::size_t size = config.buffer_size.value_or(fallback);
  // This tests the chosen value, so a fallback of 0 is refused just like a configured 0.
  if (size == 0) {
    return std::unexpected(
        RuntimeError::configuration(fmt::format("interface '{}': buffer_size must be at least 1", config.name)));
  }
  return size;
}

// A type name with no row in the table is not an error here; it gets the fast size.
std::size_t default_ifac_size(std::string_view type_name) {
  const config::InterfaceType* type = config::find_interface_type(type_name);
  return type != nullptr ? type->default_ifac_size : config::FAST_IFAC_SIZE;
}

// The result has two layers: an error means the settings were unusable, while a success holding an
// empty optional means that no access code was asked for. Callers must test both before using the
// identity.
std::expected<std::optional<quonet_core::IfacIdentity>, RuntimeError> build_interface_ifac(
    const config::InterfaceConfig& config) {
  if (!config.networkname && !config.passphrase) return std::optional<quonet_core::IfacIdentity>{};
  const std::size_t size = config.ifac_size.value_or(default_ifac_size(config.type));
  // Name and passphrase stay separate optionals, so the derivation can tell one that is not
  // configured from one that is. Either alone is enough to get here.
  std::optional<quonet_core::ByteView> name;
  std::optional<quonet_core::ByteView> passphrase;
  if (config.networkname) name = quonet_core::as_bytes(*config.networkname);
  if (config.passphrase) passphrase = quonet_core::as_bytes(*config.passphrase);
  auto derived = quonet_core::derive_ifac_identity(name, passphrase, size);
  if (!derived) {
    // The error names what went wrong, never the secret it was made from.
    return std::unexpected(RuntimeError::configuration(
        fmt::format("Failed to create IFAC config: {}", quonet_core::debug_text(derived.error()))));
  }
  return std::optional<quonet_core::IfacIdentity>(std::move(*derived));
}

// Settings are derived once, before any entry is touched, so a failure leaves the whole span
// unchanged.
std::expected<void, RuntimeError> apply_ifac_to_entries(const config::InterfaceConfig& config,
                                                        std::span<InterfaceEntry> entries) {
  auto ifac = build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  if (!*ifac) return {};
  for (InterfaceEntry& entry : entries) {
    // An entry that already carries settings keeps them, and its MTU is not capped again.
    if (!entry.ifac) {
      entry.ifac = **ifac;
      // An entry without a hardware MTU stays without one; the cap lowers a value but does not
      // invent it.
      if (entry.hw_mtu) entry.hw_mtu = ifac_capped_mtu(*entry.hw_mtu, (*ifac)->size);
    }
  }
  return {};
}

// If the frame limit were 1000 and the code 16 bytes, an MTU of 1200 would become 984 and one of
// 500 would stay 500.
std::uint32_t ifac_capped_mtu(std::uint32_t hw_mtu, std::size_t ifac_size) {
  // The sizes are unsigned, so the comparison comes first: a code as long as the limit or longer
  // gives 0 instead of wrapping round to a huge value.
  const std::size_t most =
      quonet_core::IFAC_MAX_FRAME_SIZE > ifac_size ? quonet_core::IFAC_MAX_FRAME_SIZE - ifac_size : 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(hw_mtu, most));
}

// The order matters: an explicit setting wins, then the type's table row, then the name rules at
// the end. An unset `connectable` counts as false, so a type whose row says WhenConnectable is off
// by default.
bool effective_ingress_control(const config::InterfaceConfig& config) {
  if (config.ingress_control) return *config.ingress_control;
  const bool connectable = config.connectable.value_or(false);
  if (const config::InterfaceType* type = config::find_interface_type(config.type)) {
    switch (type->ingress) {
      case config::IngressDefault::Off:
        return false;
      case config::IngressDefault::On:
        return true;
      case config::IngressDefault::WhenConnectable:
        return connectable;
    }
  }
  // Types no row names: every I2P variant goes by `connectable` as the I2P
  // row does, a backbone client is a client, anything else a server.
  const std::string_view t = config.type;
  if (t.starts_with("I2P")) return connectable;
  return t != "BackboneClientInterface";
}

}  // namespace quonet_std::driver
