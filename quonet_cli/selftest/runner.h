#pragma once
// qnstest selftest: two client nodes of this process, each with a fresh
// identity, a temporary storage directory and one TCP client interface to a
// relay, exchange messages through the relay(s); the worst verdict of the
// phase groups that ran is the result.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "quonet_cli/selftest/counters.h"

namespace quonet_cli::selftest {

struct SelftestOptions {
  // One relay for both clients, or A's and B's.
  std::vector<std::string> targets;
  std::uint64_t duration_secs = 180;
  // Messages per second per direction.
  double rate = 1.0;
  std::string mode = "all";
  std::optional<std::uint64_t> messages;
  std::uint64_t discovery_timeout_secs = 60;
  // The daemon asked for the link profile.
  std::optional<std::filesystem::path> config;
  std::optional<std::uint64_t> corrupt_every;
};

struct Modes {
  bool link_phase = false;
  bool packet_phase = false;
  bool ratchet_basic = false;
  bool ratchet_enforced = false;
  bool bulk_transfer = false;
  bool ratchet_rotation = false;

  bool ratchet_mode() const { return ratchet_basic || ratchet_enforced || bulk_transfer || ratchet_rotation; }
};

std::expected<Modes, std::string> parse_mode(std::string_view mode);

// "a.b.c.d:port" or "[v6]:port" as it stands, else the first address the
// resolver gives for "host:port". Blocks on the resolver.
std::expected<asio::ip::tcp::endpoint, std::string> resolve_relay(const std::string& target);

// The worst verdict, or the error that ended the run.
std::expected<Verdict, std::string> run_selftest(const SelftestOptions& options);

}  // namespace quonet_cli::selftest
