#include "quonet_std/driver/interface_build.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "quonet_core/hash.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/interfaces/auto_orchestrator.h"
#include "quonet_std/interfaces/tcp.h"
#include "quonet_std/interfaces/vnode/builder.h"

namespace quonet_std::driver {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

class RealInterfaceFactory final : public InterfaceFactory {
 public:
  std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                               interfaces::TcpClientSettings settings) override {
    return interfaces::spawn_tcp_client(runtime, std::move(settings));
  }
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor& runtime, interfaces::TcpServerSettings settings) override {
    return interfaces::bind_tcp_server(runtime, std::move(settings));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor& runtime,
                                                                std::uint64_t index, std::string name,
                                                                asio::ip::udp::endpoint listen,
                                                                std::vector<ForwardTarget> targets) override {
    return interfaces::new_udp_interface(runtime, index, std::move(name), listen, std::move(targets));
  }
  std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(const asio::any_io_executor& runtime,
                                                                          std::uint64_t index, std::string name,
                                                                          std::vector<ForwardTarget> targets) override {
    return interfaces::new_udp_send_only_interface(runtime, index, std::move(name), std::move(targets));
  }
  std::expected<interfaces::AutoPeerCountReader, RuntimeError> start_auto_interface(
      const asio::any_io_executor& runtime, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
      interfaces::NewInterfaceSender new_interface_tx, interfaces::AutoInterfaceSettings settings) override {
    return interfaces::start_auto_interface(runtime, std::move(next_interface_id), std::move(new_interface_tx),
                                            std::move(settings));
  }
  std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                   PipeSettings settings) override {
    return interfaces::spawn_pipe_interface(runtime, std::move(settings));
  }
};

// The first address the system resolver gives for host and port.
std::expected<asio::ip::tcp::endpoint, RuntimeError> resolve_first_tcp(const std::string& host, std::uint16_t port) {
  const std::string joined = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(RuntimeError::configuration(fmt::format("cannot resolve {}: {}", joined, ::gai_strerror(rc))));
  }
  std::optional<asio::ip::tcp::endpoint> first;
  for (addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, std::min<std::size_t>(a->ai_addrlen, endpoint.capacity()));
    first = endpoint;
  }
  ::freeaddrinfo(found);
  if (!first) return std::unexpected(RuntimeError::configuration(fmt::format("no addresses for {}", joined)));
  return *first;
}

// "host:port" as a literal socket address; an IPv6 host needs brackets.
std::expected<asio::ip::tcp::endpoint, std::string> build_parse_listen_text(const std::string& host, std::uint16_t port) {
  const std::string text = fmt::format("{}:{}", host, port);
  std::string_view address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
    std::error_code ec;
    const auto parsed = asio::ip::make_address_v6(std::string(address), ec);
    if (ec) return std::unexpected(fmt::format("invalid socket address syntax: {}", text));
    return asio::ip::tcp::endpoint(parsed, port);
  }
  std::error_code ec;
  const auto parsed = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return std::unexpected(fmt::format("invalid socket address syntax: {}", text));
  return asio::ip::tcp::endpoint(parsed, port);
}

interfaces::AnnounceRateSettings build_server_announce_rate(const config::InterfaceConfig& config, bool defaults_on) {
  std::optional<quonet_core::transport::AnnounceRatePolicy> configured;
  if (config.announce_rate_target || config.announce_rate_penalty || config.announce_rate_grace) {
    quonet_core::transport::AnnounceRatePolicy p;
    if (config.announce_rate_target && *config.announce_rate_target != 0) {
      p.target_secs = *config.announce_rate_target;
      p.penalty_secs = config.announce_rate_penalty.value_or(0);
      p.grace = config.announce_rate_grace.value_or(0);
    } else {
      p.penalty_secs = config.announce_rate_penalty;
      p.grace = config.announce_rate_grace;
    }
    configured = p;
  }
  const auto policy = quonet_core::transport::announce_rate_policy(configured, defaults_on);
  return interfaces::AnnounceRateSettings{policy.target_secs, policy.penalty_secs, policy.grace};
}

// Types whose builders come with the radio, serial and BLE interfaces.
constexpr std::array<std::string_view, 5> BUILD_DEVICE_TYPES = {"SerialInterface", "KISSInterface", "AX25KISSInterface",
                                                                "BLEInterface", "VNodeMultiInterface"};
// Known types whose interfaces are not part of this build yet.
constexpr std::array<std::string_view, 0> BUILD_PENDING_TYPES = {};

std::string_view build_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal 0..65535 with an optional leading "+"; leading zeros are allowed.
std::optional<std::uint16_t> build_parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> build_parse_address(std::string_view text) {
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool build_is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool build_type_in(std::string_view type, std::span<const std::string_view> list) {
  for (std::string_view t : list) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

double autoconnect_backoff_secs(std::uint32_t failures) {
  const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min(12.0 * static_cast<double>(std::uint32_t{1} << k), 300.0);
}

quonet_core::Hash32 endpoint_hash(std::string_view host, bool has_port, std::uint16_t port) {
  const std::string text = has_port ? fmt::format("{}:{}", host, port) : std::string(host);
  return quonet_core::full_hash(quonet_core::as_bytes(text));
}

std::expected<std::vector<KernelAddress>, RuntimeError> kernel_interface_addresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(RuntimeError::io(std::error_code(errno, std::system_category()).message()));
  std::vector<KernelAddress> out;
  auto to_address = [](const sockaddr* sa) -> std::optional<asio::ip::address> {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      return asio::ip::address(asio::ip::address_v4(b));
    }
    if (sa->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    auto address = to_address(a->ifa_addr);
    if (!address) continue;
    KernelAddress k;
    k.interface_name = a->ifa_name;
    if (const unsigned index = ::if_nametoindex(a->ifa_name); index != 0) k.index = index;
    k.address = *address;
    if (auto mask = to_address(a->ifa_netmask)) k.netmask = *mask;
    if ((a->ifa_flags & IFF_BROADCAST) != 0) k.broadcast = to_address(a->ifa_broadaddr);
    out.push_back(std::move(k));
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    return std::unexpected(RuntimeError::io(
        fmt::format("No addresses available on specified kernel interface \"{}\" to bind to", name)));
  }
  return out;
}

std::expected<asio::ip::address, RuntimeError> kernel_interface_broadcast_address(const std::string& name) {
  auto addresses = kernel_interface_addresses(name);
  if (!addresses) return std::unexpected(addresses.error());
  for (const KernelAddress& k : *addresses) {
    if (k.address.is_v4() && k.broadcast) return *k.broadcast;
  }
  return std::unexpected(
      RuntimeError::io(fmt::format("No IPv4 broadcast address available on kernel interface \"{}\"", name)));
}

std::expected<asio::ip::tcp::endpoint, RuntimeError> kernel_interface_listen_address(const std::string& name,
                                                                                      std::uint16_t port,
                                                                                      bool prefer_ipv6) {
  auto addresses = kernel_interface_addresses(name);
  if (!addresses) return std::unexpected(addresses.error());
  const KernelAddress* v4 = nullptr;
  const KernelAddress* v6 = nullptr;
  for (const KernelAddress& k : *addresses) {
    if (k.address.is_v4() && v4 == nullptr) v4 = &k;
    if (k.address.is_v6() && v6 == nullptr) v6 = &k;
  }
  if (v6 != nullptr && (prefer_ipv6 || v4 == nullptr)) {
    asio::ip::address_v6 address = v6->address.to_v6();
    const auto bytes = address.to_bytes();
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    address.scope_id(link_local && v6->index ? *v6->index : 0);
    return asio::ip::tcp::endpoint(address, port);
  }
  // kernel_interface_addresses gives no empty list, so one of the two exists.
  return asio::ip::tcp::endpoint(v4->address, port);
}

std::expected<std::size_t, RuntimeError> interface_buffer_size(const config::InterfaceConfig& config,
                                                              std::size_t fallback) {
  const std::size_t size = config.buffer_size.value_or(fallback);
  if (size == 0) {
    return std::unexpected(
        RuntimeError::configuration(fmt::format("interface '{}': buffer_size must be at least 1", config.name)));
  }
  return size;
}

InterfaceBuildContext interface_build_context(const ServicesContext& services) {
  InterfaceBuildContext context;
  context.executor = services.executor;
  context.next_interface_id = services.next_interface_id;
  context.new_interface_tx = services.new_interface;
  context.reconnected_tx = services.reconnected;
  context.interface_notice_tx = services.tunnel_synthesis;
  context.registry = services.registry;
  context.socket_hook = services.socket_hook;
  context.corrupt_every = services.corrupt_every;
  return context;
}

std::shared_ptr<InterfaceFactory> real_interface_factory() { return std::make_shared<RealInterfaceFactory>(); }

InterfaceFactory& build_factory(const InterfaceBuildContext& context) {
  static const std::shared_ptr<InterfaceFactory> real = real_interface_factory();
  return context.factory ? *context.factory : *real;
}

std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::spawn_vnode_interface(
    const asio::any_io_executor& runtime, interfaces::vnode::VNodeSpawnSettings settings) {
  return interfaces::vnode::spawn_vnode_interface(runtime, std::move(settings));
}

BuildResult build_tcp_client_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                       const InterfaceBuildContext& context) {
  if (!config.target_host) return std::unexpected(RuntimeError::configuration("TCPClientInterface requires target_host"));
  if (!config.target_port) return std::unexpected(RuntimeError::configuration("TCPClientInterface requires target_port"));
  auto buffer_size = interface_buffer_size(config);
  if (!buffer_size) return std::unexpected(buffer_size.error());
  auto target = resolve_first_tcp(*config.target_host, *config.target_port);
  if (!target) return std::unexpected(target.error());

  interfaces::TcpClientSettings s;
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
  auto entry = build_factory(context).spawn_tcp_client(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  messagef(INTERFACE_BUILD_TCP_LOG, Level::Info, "TCP client interface for {} (reconnect enabled)",
           interfaces::endpoint_text(*target));
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

BuildResult build_tcp_server_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                       const InterfaceBuildContext& context) {
  if (!config.listen_port) return std::unexpected(RuntimeError::configuration("TCPServerInterface requires listen_port"));
  asio::ip::tcp::endpoint listen;
  if (config.device) {
    auto address = kernel_interface_listen_address(*config.device, *config.listen_port, config.prefer_ipv6.value_or(false));
    if (!address) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("TCPServerInterface device \"{}\": {}", *config.device, address.error().detail)));
    }
    listen = *address;
  } else {
    auto parsed = build_parse_listen_text(config.listen_ip.value_or("0.0.0.0"), *config.listen_port);
    if (!parsed) {
      return std::unexpected(RuntimeError::configuration(fmt::format("invalid listen address: {}", parsed.error())));
    }
    listen = *parsed;
  }
  auto buffer_size = interface_buffer_size(config);
  if (!buffer_size) return std::unexpected(buffer_size.error());
  auto ifac = build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());

  interfaces::TcpServerSettings s;
  s.ifac = *ifac;
  s.name = config.name;
  s.announce_rate = build_server_announce_rate(config, context.announce_rate_defaults);
  s.listen_address = listen;
  s.next_interface_id = context.next_interface_id;
  s.new_interfaces = context.new_interface_tx;
  s.registry = context.registry;
  s.buffer_size = *buffer_size;
  s.id = index;
  s.ingress_control = effective_ingress_control(config);
  const auto mode = config.mode ? quonet_core::parse_interface_mode(*config.mode) : std::nullopt;
  s.mode = static_cast<std::uint8_t>(mode.value_or(quonet_core::InterfaceMode::Full));
  s.corrupt_every = context.corrupt_every;
  auto bound = build_factory(context).bind_tcp_server(context.executor, std::move(s));
  if (!bound) {
    return std::unexpected(RuntimeError::io(
        fmt::format("cannot listen on {}: {}", interfaces::endpoint_text(listen), bound.error().message())));
  }
  return std::vector<InterfaceEntry>{};
}

std::expected<std::vector<ForwardTarget>, ForwardAddressError> resolve_forward_addresses(
    std::string_view text, std::optional<std::uint16_t> default_port) {
  std::vector<ForwardTarget> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry =
        build_trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    ForwardTarget target;
    const std::size_t colon = entry.rfind(':');
    // "[v6]:port" or "v4:port" as a socket address literal.
    if (entry.size() > 2 && entry.front() == '[' && colon != std::string_view::npos && colon > 0 &&
        entry[colon - 1] == ']') {
      auto address = build_parse_address(entry.substr(1, colon - 2));
      auto port = build_parse_port(entry.substr(colon + 1));
      if (!address || !address->is_v6() || !port) {
        return std::unexpected(ForwardAddressError{fmt::format("\"{}\": not an address or hostname", entry)});
      }
      target.address = asio::ip::udp::endpoint(*address, *port);
    } else if (auto literal = build_parse_address(entry)) {
      if (!default_port) return std::unexpected(ForwardAddressError{});
      target.address = asio::ip::udp::endpoint(*literal, *default_port);
    } else if (colon != std::string_view::npos && entry.find(':') == colon) {
      auto port = build_parse_port(entry.substr(colon + 1));
      const std::string_view host = entry.substr(0, colon);
      if (!port || !build_is_host_name(host)) {
        return std::unexpected(ForwardAddressError{fmt::format("\"{}\": not an address or hostname", entry)});
      }
      if (auto address = build_parse_address(host)) {
        target.address = asio::ip::udp::endpoint(*address, *port);
      } else {
        target.host = std::string(host);
        target.port = *port;
      }
    } else if (build_is_host_name(entry)) {
      if (!default_port) return std::unexpected(ForwardAddressError{});
      target.host = std::string(entry);
      target.port = *default_port;
    } else {
      return std::unexpected(ForwardAddressError{fmt::format("\"{}\": not an address or hostname", entry)});
    }
    out.push_back(std::move(target));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void format_forward_targets(const std::vector<ForwardTarget>& targets, std::vector<std::string>& out) {
  for (const ForwardTarget& t : targets) {
    if (t.address) {
      const auto& a = *t.address;
      out.push_back(a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                                        : fmt::format("{}:{}", a.address().to_string(), a.port()));
    } else {
      out.push_back(fmt::format("{}:{}", t.host, t.port));
    }
  }
}

BuildResult build_udp_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                const InterfaceBuildContext& context) {
  std::optional<std::string> device_address;
  if (config.device) {
    auto broadcast = kernel_interface_broadcast_address(*config.device);
    if (!broadcast) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("UDPInterface device \"{}\": {}", *config.device, broadcast.error().detail)));
    }
    device_address = broadcast->to_string();
  }
  // A port that does not parse counts as no port.
  const std::optional<std::uint16_t> port = config.port ? build_parse_port(build_trim(*config.port)) : std::nullopt;
  const std::string listen_host = config.listen_ip.value_or(device_address.value_or("0.0.0.0"));
  const std::optional<std::uint16_t> listen_port = config.listen_port ? config.listen_port : port;
  const std::optional<std::string> forward_host = config.forward_ip ? config.forward_ip : device_address;

  std::vector<ForwardTarget> targets;
  if (forward_host) {
    const std::optional<std::uint16_t> forward_port = config.forward_port ? config.forward_port : port;
    auto resolved = resolve_forward_addresses(*forward_host, forward_port);
    if (resolved) {
      targets = std::move(*resolved);
    } else if (resolved.error().message) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("UDPInterface invalid forward address: {}", *resolved.error().message)));
    } else if (listen_port) {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Warn,
               "UDP interface {} has forward_ip \"{}\" but no forward_port or port; it will receive only", index,
               *forward_host);
    } else {
      return std::unexpected(RuntimeError::configuration("UDPInterface requires forward_port or port"));
    }
  }
  const std::string name = fmt::format("udp_{}", index);
  std::vector<std::string> texts;
  format_forward_targets(targets, texts);
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;

  std::expected<InterfaceEntry, RuntimeError> entry = std::unexpected(RuntimeError::configuration(
      "UDPInterface requires listen_port or port to receive, or forward_ip and forward_port to send"));
  if (listen_port) {
    auto listen = build_parse_listen_text(listen_host, *listen_port);
    if (!listen) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("UDPInterface invalid listen address: {}", listen.error())));
    }
    const asio::ip::udp::endpoint address(listen->address(), listen->port());
    entry = build_factory(context).new_udp_interface(context.executor, index, name, address, targets);
    if (!entry) return std::unexpected(entry.error());
    const std::string shown = interfaces::endpoint_text(*listen);
    if (!targets.empty()) {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface listening on {}, forwarding to {}", shown, joined);
    } else {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface listening on {}, not forwarding", shown);
    }
  } else if (!targets.empty()) {
    entry = build_factory(context).new_udp_send_only_interface(context.executor, index, name, targets);
    if (!entry) return std::unexpected(entry.error());
    messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface forwarding to {}, not listening", joined);
  }
  if (!entry) return std::unexpected(entry.error());
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

BuildResult build_auto_interface(const config::InterfaceConfig& config, const InterfaceBuildContext& context) {
  interfaces::AutoInterfaceSettings s;
  if (config.multicast_address_type) {
    auto type = interfaces::parse_multicast_address_type(config.name, *config.multicast_address_type);
    if (!type) return std::unexpected(RuntimeError::configuration(type.error()));
    s.multicast_address_type = *type;
  }
  if (config.group_id) s.group_id = *config.group_id;
  if (config.discovery_port) s.discovery_port = *config.discovery_port;
  if (config.data_port) s.data_port = *config.data_port;
  if (auto checked = interfaces::check_discovery_port(config.name, s.discovery_port); !checked) {
    return std::unexpected(RuntimeError::configuration(checked.error()));
  }
  if (config.discovery_scope) s.discovery_scope = *config.discovery_scope;
  s.devices = config.devices;
  s.ignored_devices = config.ignored_devices;
  if (config.multicast_loopback) s.multicast_loopback = *config.multicast_loopback;
  // Every peer the orchestrator finds carries the section's access code.
  auto ifac = build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  s.ifac = *ifac;
  const auto discovery_port = s.discovery_port;
  const auto data_port = s.data_port;
  const auto address_type = s.multicast_address_type;
  auto started = build_factory(context).start_auto_interface(context.executor, context.next_interface_id,
                                                             context.new_interface_tx, std::move(s));
  if (!started) return std::unexpected(started.error());
  if (context.registry) context.registry->register_auto_interface(std::move(*started));
  messagef(INTERFACE_BUILD_AUTO_LOG, Level::Info,
           "AutoInterface: starting orchestrator (discovery_port={}, data_port={}, multicast_address_type={})",
           discovery_port, data_port, interfaces::debug_name(address_type));
  return std::vector<InterfaceEntry>{};
}

std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> configured) {
  if (!configured || !std::isfinite(*configured) || *configured < 0) return std::chrono::seconds(5);
  // Longer than a duration can hold: as long as it can.
  const double ns = std::round(*configured * 1e9);
  if (ns >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

BuildResult build_pipe_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                 const InterfaceBuildContext& context) {
  if (!config.command) return std::unexpected(RuntimeError::configuration("PipeInterface requires command"));
  PipeSettings s;
  s.name = fmt::format("pipe_{}", index);
  s.command = *config.command;
  s.respawn_delay = pipe_respawn_delay(config.respawn_delay);
  s.reconnect_notices = context.reconnected_tx;
  auto size = interface_buffer_size(config, PIPE_DEFAULT_BUFFER_SIZE);
  if (!size) return std::unexpected(size.error());
  s.buffer_size = *size;
  s.id = index;
  auto entry = build_factory(context).spawn_pipe_interface(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  messagef(INTERFACE_BUILD_PIPE_LOG, Level::Info, "Pipe interface (command: {})", *config.command);
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

BuildResult build_interface(std::uint64_t index, const config::InterfaceConfig& config,
                            const InterfaceBuildContext& context) {
  const std::string& type = config.type;
  if (config.test_drop_direct_ingress) {
    if (type != "VNodeInterface" && type != "SerialInterface") {
      return std::unexpected(RuntimeError::configuration(fmt::format(
          "interface '{}': test_drop_direct_ingress is only supported on VNodeInterface and SerialInterface, not {}",
          config.name, type)));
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
  if ((config.networkname || config.passphrase) && !*ifac) {
    return std::unexpected(RuntimeError::configuration(
        fmt::format("interface '{}': no IFAC code could be derived from its networkname/passphrase", config.name)));
  }

  BuildResult built;
  if (type == "TCPClientInterface") {
    built = build_tcp_client_interface(index, config, context);
  } else if (type == "TCPServerInterface") {
    built = build_tcp_server_interface(index, config, context);
  } else if (type == "UDPInterface") {
    built = build_udp_interface(index, config, context);
  } else if (type == "AutoInterface") {
    built = build_auto_interface(config, context);
  } else if (type == "PipeInterface") {
    built = build_pipe_interface(index, config, context);
  } else if (type == "I2PInterface") {
    built = build_i2p_interface(index, config, context);
  } else if (type == "VNodeInterface") {
    built = interfaces::vnode::build_vnode_interface(index, config, context);
  } else if (build_type_in(type, BUILD_DEVICE_TYPES) || build_type_in(type, BUILD_PENDING_TYPES)) {
    // A configured radio or link that is silently skipped would look like a
    // working node that never hears anything.
    return std::unexpected(RuntimeError::configuration(
        fmt::format("interface '{}': type {} is not available in this build", config.name, type)));
  } else {
    if (config.name.empty()) {
      messagef(INTERFACE_BUILD_LOG, Level::Warn, "Unknown interface type: {}", type);
    } else {
      messagef(INTERFACE_BUILD_LOG, Level::Warn, "Unknown interface type: {} (interface '{}', not built)", type,
               config.name);
    }
    return std::vector<InterfaceEntry>{};
  }
  if (!built) {
    // Every failure names the section it is about, so that a daemon with
    // several interfaces says which one stopped it.
    RuntimeError error = std::move(built.error());
    if (!config.name.empty() && !error.detail.starts_with("interface '")) {
      error.detail = fmt::format("interface '{}': {}", config.name, error.detail);
    }
    return std::unexpected(std::move(error));
  }
  if (*ifac) {
    auto applied = apply_ifac_to_entries(config, *built);
    if (!applied) return std::unexpected(applied.error());
  }
  return built;
}

}  // namespace quonet_std::driver
