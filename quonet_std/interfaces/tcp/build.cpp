/*
 * Turns a parsed interface configuration into settings for a TCP client or server and hands them
 * to the factory that starts it. Both builders check the configuration before the factory is
 * called, then fill the settings from the configuration, the shared build context and fixed
 * defaults. The client path resolves its target and returns one entry to the caller. The server
 * path picks a listen address and returns an empty list, since accepted connections arrive later
 * over the context's channel.
 */
#include "quonet_std/interfaces/tcp/build.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/net/address_lookup.h"
#include "quonet_std/net/kernel_interface.h"
#include "quonet_std/net/socket_address.h"

namespace quonet_std::interfaces::tcp {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

// The first address the system resolver gives for host and port.
std::expected<asio::ip::tcp::endpoint, RuntimeError> resolve_first_tcp(const std::string& host, std::uint16_t port) {
  // For the messages alone: an IPv6 host gets no brackets here, so the text could not be split
  // back into host and port.
  const std::string joined = fmt::format("{}:{}", host, port);
  auto found = lookup_endpoints<asio::ip::tcp>(host, std::to_string(port), SOCK_STREAM, 0);
  if (!found) {
    return std::unexpected(
        RuntimeError::configuration(fmt::format("cannot resolve {}: {}", joined, found.error().message())));
  }
  // A lookup can succeed with nothing in it, and front() on an empty list is undefined.
  if (found->empty()) return std::unexpected(RuntimeError::configuration(fmt::format("no addresses for {}", joined)));
  return found->front();
}

// Keeps "nothing configured" apart from "configured": with none of the three values set,
// configured stays empty and announce_rate_policy has just defaults_on to go by.
AnnounceRateSettings build_server_announce_rate(const config::InterfaceConfig& config, bool defaults_on) {
  std::optional<quonet_core::transport::AnnounceRatePolicy> configured;
  if (config.announce_rate_target || config.announce_rate_penalty || config.announce_rate_grace) {
    quonet_core::transport::AnnounceRatePolicy p;
    // A target of 0 counts as no target. With a real one, missing companions become 0: a target of
    // 3600 alone gives 3600, 0, 0.
    if (config.announce_rate_target && *config.announce_rate_target != 0) {
      p.target_secs = *config.announce_rate_target;
      p.penalty_secs = config.announce_rate_penalty.value_or(0);
      p.grace = config.announce_rate_grace.value_or(0);
    } else {
      // Copied as optionals, so a missing value stays missing: target 0 with grace 5 gives an
      // unset penalty and a grace of 5.
      p.penalty_secs = config.announce_rate_penalty;
      p.grace = config.announce_rate_grace;
    }
    configured = p;
  }
  const auto policy = quonet_core::transport::announce_rate_policy(configured, defaults_on);
  return AnnounceRateSettings{policy.target_secs, policy.penalty_secs, policy.grace};
}

}  // namespace

driver::BuildResult build_tcp_client_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                               const driver::InterfaceBuildContext& context) {
  if (!config.target_host)
    return std::unexpected(
        RuntimeError::configuration(fmt::format("{} requires target_host", config::TCP_CLIENT_TYPE)));
  if (!config.target_port)
    return std::unexpected(
        RuntimeError::configuration(fmt::format("{} requires target_port", config::TCP_CLIENT_TYPE)));
  // Settled before the name lookup, so a bad buffer size is reported without waiting for the
  // resolver.
  auto buffer_size = driver::interface_buffer_size(config);
  if (!buffer_size) return std::unexpected(buffer_size.error());
  // The settings get this address and no target_host, so reconnects go to the same address even if
  // the name later points elsewhere.
  auto target = resolve_first_tcp(*config.target_host, *config.target_port);
  if (!target) return std::unexpected(target.error());

  TcpClientSettings s;
  s.name = fmt::format("tcp_client_{}", index);
  s.target = *target;
  s.id = index;
  s.buffer_size = *buffer_size;
  s.reconnect_interval = std::chrono::seconds(config.reconnect_interval_secs.value_or(5));
  s.max_reconnect_delay = std::chrono::seconds(60);
  s.connect_timeout = std::chrono::seconds(5);
  s.max_reconnect_tries = config.max_reconnect_tries;
  s.reconnect_notices = context.reconnected_tx;
  s.tunnel_notices = context.interface_notice_tx;
  s.socket_hook = context.socket_hook;
  s.corrupt_every = context.corrupt_every;
  // s is moved away here, so the log line below reads the address from target.
  auto entry = driver::build_factory(context).spawn_tcp_client(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  messagef(INTERFACE_BUILD_TCP_LOG, Level::Info, "TCP client interface for {} (reconnect enabled)",
           endpoint_text(*target));
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

driver::BuildResult build_tcp_server_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                               const driver::InterfaceBuildContext& context) {
  if (!config.listen_port)
    return std::unexpected(
        RuntimeError::configuration(fmt::format("{} requires listen_port", config::TCP_SERVER_TYPE)));
  asio::ip::tcp::endpoint listen;
  if (config.device) {
    // A named device wins over listen_ip, which is then not read.
    auto address = driver::kernel_interface_listen_address(*config.device, *config.listen_port,
                                                           config.prefer_ipv6.value_or(false));
    if (!address) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("{} device \"{}\": {}", config::TCP_SERVER_TYPE, *config.device, address.error().detail)));
    }
    listen = *address;
  } else {
    // Without listen_ip the server listens on all IPv4 addresses of the host.
    auto parsed = parse_listen_text(config.listen_ip.value_or("0.0.0.0"), *config.listen_port);
    if (!parsed) {
      return std::unexpected(RuntimeError::configuration(fmt::format("invalid listen address: {}", parsed.error())));
    }
    listen = *parsed;
  }
  // Checked before the bind below, so a configuration error leaves no port open.
  auto buffer_size = driver::interface_buffer_size(config);
  if (!buffer_size) return std::unexpected(buffer_size.error());
  auto ifac = driver::build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());

  TcpServerSettings s;
  s.ifac = *ifac;
  s.name = config.name;
  s.announce_rate = build_server_announce_rate(config, context.announce_rate_defaults);
  s.listen_address = listen;
  // Accepted connections draw their ids from this counter and go out through new_interfaces, while
  // index stays the server's own id.
  s.next_interface_id = context.next_interface_id;
  s.new_interfaces = context.new_interface_tx;
  s.registry = context.registry;
  s.buffer_size = *buffer_size;
  s.id = index;
  s.ingress_control = driver::effective_ingress_control(config);
  // An absent mode and a text the parser does not know both end as Full.
  const auto mode = config.mode ? quonet_core::parse_interface_mode(*config.mode) : std::nullopt;
  s.mode = static_cast<std::uint8_t>(mode.value_or(quonet_core::InterfaceMode::Full));
  s.corrupt_every = context.corrupt_every;
  s.max_connections = config.max_connections.value_or(TCP_SERVER_MAX_CONNECTIONS);
  s.shared_lines = context.shared_lines;
  // A port already in use fails the build here, as an I/O error and not a configuration one. The
  // message uses listen because s has been moved by then.
  auto bound = driver::build_factory(context).bind_tcp_server(context.executor, std::move(s));
  if (!bound) {
    return std::unexpected(
        RuntimeError::io(fmt::format("cannot listen on {}: {}", endpoint_text(listen), bound.error().message())));
  }
  return std::vector<InterfaceEntry>{};
}

}  // namespace quonet_std::interfaces::tcp
