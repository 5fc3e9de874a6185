/*
 * Turns one UDP configuration section into a running interface. build_udp_interface settles the
 * listening and forwarding addresses from the specific settings, the shared port and the device's
 * broadcast address, then lets the factory create a receiving or a send-only interface.
 * resolve_forward_addresses parses the targets, and its error has two forms: with a message the
 * text is malformed, without one only a port is missing. The builder treats these differently, so
 * the distinction must survive changes.
 */
#include "quonet_std/interfaces/udp/build.h"

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/net/kernel_interface.h"
#include "quonet_std/net/socket_address.h"
#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::udp {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

}  // namespace

// Tries the forms of each entry from the most specific to the loosest, and the order matters: a
// bare IPv6 literal is full of colons and must be recognised before a colon is taken to introduce
// a port. The result is all or nothing, as one bad entry discards those already parsed. Order and
// duplicates are kept.
std::expected<std::vector<ForwardTarget>, ForwardAddressError> resolve_forward_addresses(
    std::string_view text, std::optional<std::uint16_t> default_port) {
  std::vector<ForwardTarget> out;
  std::size_t start = 0;
  // Runs at least once, so text without a comma is a single entry. After a trailing comma `start`
  // equals the text's size, which substr accepts, giving an empty last entry.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry =
        trim_blanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    ForwardTarget target;
    const std::size_t colon = entry.rfind(':');
    // "[v6]:port" or "v4:port" as a socket address literal.
    if (entry.size() > 2 && entry.front() == '[' && colon != std::string_view::npos && colon > 0 &&
        entry[colon - 1] == ']') {
      // For "[fe80::1]:4242" the last colon is at 9, so seven characters from index 1 give
      // "fe80::1". The length cannot underflow: the front is '[' and the character before the
      // colon is ']', so the colon is at 2 or later.
      auto address = parse_address_text(entry.substr(1, colon - 2));
      auto port = parse_port_text(entry.substr(colon + 1));
      if (!address || !address->is_v6() || !port) {
        return std::unexpected(ForwardAddressError{fmt::format("\"{}\": not an address or hostname", entry)});
      }
      target.address = asio::ip::udp::endpoint(*address, *port);
    } else if (auto literal = parse_address_text(entry)) {
      // No message here: the address is fine and only its port is missing, which the caller may
      // tolerate.
      if (!default_port) return std::unexpected(ForwardAddressError{});
      target.address = asio::ip::udp::endpoint(*literal, *default_port);
    } else if (colon != std::string_view::npos && entry.find(':') == colon) {
      auto port = parse_port_text(entry.substr(colon + 1));
      const std::string_view host = entry.substr(0, colon);
      if (!port || !is_host_name(host)) {
        return std::unexpected(ForwardAddressError{fmt::format("\"{}\": not an address or hostname", entry)});
      }
      if (auto address = parse_address_text(host)) {
        target.address = asio::ip::udp::endpoint(*address, *port);
      } else {
        target.host = std::string(host);
        target.port = *port;
      }
    } else if (is_host_name(entry)) {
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

// `out` is appended to, not cleared.
void format_forward_targets(const std::vector<ForwardTarget>& targets, std::vector<std::string>& out) {
  for (const ForwardTarget& t : targets) {
    if (t.address) {
      const auto& a = *t.address;
      // Brackets keep the port apart from the colons of an IPv6 address.
      out.push_back(a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                                        : fmt::format("{}:{}", a.address().to_string(), a.port()));
    } else {
      out.push_back(fmt::format("{}:{}", t.host, t.port));
    }
  }
}

driver::BuildResult build_udp_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context) {
  std::optional<std::string> device_address;
  // A device that is set must yield a broadcast address, even if listen_ip and forward_ip would
  // make it unnecessary.
  if (config.device) {
    auto broadcast = driver::kernel_interface_broadcast_address(*config.device);
    if (!broadcast) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("{} device \"{}\": {}", config::UDP_TYPE, *config.device, broadcast.error().detail)));
    }
    device_address = broadcast->to_string();
  }
  // A port that does not parse counts as no port.
  const std::optional<std::uint16_t> port = config.port ? parse_port_text(trim_blanks(*config.port)) : std::nullopt;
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
          fmt::format("{} invalid forward address: {}", config::UDP_TYPE, *resolved.error().message)));
    } else if (listen_port) {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Warn,
               "UDP interface {} has forward_ip \"{}\" but no forward_port or port; it will receive only", index,
               *forward_host);
    } else {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("{} requires forward_port or port", config::UDP_TYPE)));
    }
  }
  const std::string name = fmt::format("udp_{}", index);
  std::vector<std::string> texts;
  format_forward_targets(targets, texts);
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;

  // Starts out as the error for a section that can neither receive nor send. Both branches below
  // overwrite it, so it survives only when there is no listening port and no target.
  std::expected<InterfaceEntry, RuntimeError> entry = std::unexpected(RuntimeError::configuration(fmt::format(
      "{} requires listen_port or port to receive, or forward_ip and forward_port to send", config::UDP_TYPE)));
  if (listen_port) {
    auto listen = parse_listen_text(listen_host, *listen_port);
    if (!listen) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("{} invalid listen address: {}", config::UDP_TYPE, listen.error())));
    }
    const asio::ip::udp::endpoint address(listen->address(), listen->port());
    // `targets` is tested again below to choose the log line, so it must not be moved from here.
    entry = driver::build_factory(context).new_udp_interface(context.executor, index, name, address, targets);
    if (!entry) return std::unexpected(entry.error());
    const std::string shown = interfaces::tcp::endpoint_text(*listen);
    if (!targets.empty()) {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface listening on {}, forwarding to {}", shown, joined);
    } else {
      messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface listening on {}, not forwarding", shown);
    }
  } else if (!targets.empty()) {
    entry = driver::build_factory(context).new_udp_send_only_interface(context.executor, index, name, targets);
    if (!entry) return std::unexpected(entry.error());
    messagef(INTERFACE_BUILD_UDP_LOG, Level::Info, "UDP interface forwarding to {}, not listening", joined);
  }
  if (!entry) return std::unexpected(entry.error());
  std::vector<InterfaceEntry> out;
  // Moves the entry into the list; a braced initialiser would have to copy it.
  out.push_back(std::move(*entry));
  return out;
}

}  // namespace quonet_std::interfaces::udp
