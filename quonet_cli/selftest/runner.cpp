#include "quonet_cli/selftest/runner.h"

#include <sstream>

#include <fmt/format.h>

#include "quonet_cli/selftest/link_profile.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_std/interfaces/tcp.h"
#include "quonet_std/net/address_lookup.h"

namespace quonet_cli::selftest {

namespace {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<tcp::endpoint> numeric_endpoint(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  asio::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

void print(std::string_view text) { tools::write_stdout(text); }

}  // namespace

std::expected<Modes, std::string> parse_mode(std::string_view mode) {
  Modes modes;
  if (mode == "all") {
    modes.link_phase = modes.packet_phase = true;
  } else if (mode == "link") {
    modes.link_phase = true;
  } else if (mode == "packet") {
    modes.packet_phase = true;
  } else if (mode == "ratchet-basic") {
    modes.ratchet_basic = true;
  } else if (mode == "ratchet-enforced") {
    modes.ratchet_enforced = true;
  } else if (mode == "bulk-transfer") {
    modes.bulk_transfer = true;
  } else if (mode == "ratchet-rotation") {
    modes.ratchet_rotation = true;
  } else {
    return std::unexpected(fmt::format(
        "invalid --mode '{}': expected all, link, packet, ratchet-basic, ratchet-enforced, bulk-transfer, or "
        "ratchet-rotation",
        mode));
  }
  return modes;
}

std::expected<tcp::endpoint, std::string> resolve_relay(const std::string& target) {
  if (auto numeric = numeric_endpoint(target)) return *numeric;
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("cannot resolve '{}': invalid socket address", target));
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (!parse_port(port)) return std::unexpected(fmt::format("cannot resolve '{}': invalid port value", target));
  // A bracketed host names an IPv6 address the resolver takes without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto found = quonet_std::lookup_endpoints<tcp>(host, port, SOCK_STREAM, IPPROTO_TCP);
  if (!found) return std::unexpected(fmt::format("cannot resolve '{}': {}", target, found.error().message()));
  if (found->empty()) return std::unexpected(fmt::format("no addresses found for '{}'", target));
  return found->front();
}

std::expected<Verdict, std::string> run_selftest(const SelftestOptions& options) {
  auto modes = parse_mode(options.mode);
  if (!modes) return std::unexpected(std::move(modes.error()));
  if (options.messages && *options.messages == 0) {
    return std::unexpected("invalid --messages 0: at least one message per direction");
  }
  if (options.messages && options.mode != "ratchet-basic" && options.mode != "ratchet-enforced") {
    print(fmt::format(
        "[selftest] --messages sizes --mode ratchet-basic and ratchet-enforced only; {} keeps its own counts\n",
        options.mode));
  }
  if (options.targets.empty()) return std::unexpected("at least one target address required");
  auto relay_a = resolve_relay(options.targets[0]);
  if (!relay_a) return std::unexpected(std::move(relay_a.error()));
  auto relay_b = options.targets.size() > 1 ? resolve_relay(options.targets[1]) : relay_a;
  if (!relay_b) return std::unexpected(std::move(relay_b.error()));
  if (*relay_a != *relay_b) {
    print(fmt::format("[selftest] Client A -> {} / Client B -> {} (mode: {})\n", endpoint_text(*relay_a),
                      endpoint_text(*relay_b), options.mode));
  } else {
    print(fmt::format("[selftest] Both clients -> {} (mode: {})\n", endpoint_text(*relay_a), options.mode));
  }
  if (options.corrupt_every) {
    print(fmt::format("[selftest] Fault injection: --corrupt-every {} (deferred until after Phase 2)\n",
                      *options.corrupt_every));
    // Announces and path discovery cross clean streams.
    quonet_std::interfaces::disable_tcp_fault_injection();
  }
  const LinkSizing sizing = size_link(options.config);
  print(fmt::format("[selftest] Link sizing: {}\n", sizing.description()));
  return std::unexpected("the self-test phases are not built yet");
}

}  // namespace quonet_cli::selftest
