#pragma once
// The set-up steps of the I2P interface's tasks, before any packet flows: the
// session nickname, a client peer's outgoing stream (its own TRANSIENT
// session, a name lookup where the peer is a name, the stream connect), and
// a connectable endpoint's session under its stored key. The tasks around
// them log, pause and retry; these steps only report.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/interfaces/i2p/sam_client.h"

namespace quonet_std::interfaces::i2p {

// "varimesh-" and six letters a-z, each the byte modulo 26.
std::string sam_nickname_from(const std::array<std::uint8_t, 6>& bytes);

// The same with bytes from the system's random source; a failure of the
// source fails the attempt (Io) instead of stopping the program.
std::expected<std::string, SamError> make_sam_nickname();

// A peer text of at least four bytes ending in ".i2p" (exactly these bytes)
// is a name to look up; anything else is taken as a destination unchanged.
bool i2p_peer_is_name(std::string_view peer);

struct I2pPeerStream {
  SamConnection control;  // keeps the session, and with it the stream, alive
  SamConnection stream;
};

// A client peer's tunnel: a TRANSIENT session named `nickname`, the peer's
// destination (looked up on a connection of its own for a name), and the
// stream to it. Every step has `timeout`; the first error ends the attempt
// and closes what it had opened.
asio::awaitable<std::expected<I2pPeerStream, SamError>> open_i2p_peer_stream(const SamBridge& bridge,
                                                                             std::string_view nickname,
                                                                             std::string_view peer,
                                                                             std::chrono::nanoseconds timeout);

struct I2pEndpointSession {
  SamConnection control;
  std::string b32;  // the endpoint's address without ".b32.i2p"
};

// A connectable endpoint's session under the key stored at `key_path`, or a
// fresh one from the bridge that is then stored (a failure to store it is
// logged only). A key file that exists but cannot be read fails the session
// and nothing is written: only a missing file means there is no key yet.
asio::awaitable<std::expected<I2pEndpointSession, SamError>> open_i2p_endpoint_session(
    const SamBridge& bridge, std::string_view nickname, const std::filesystem::path& key_path,
    std::chrono::nanoseconds timeout);

}  // namespace quonet_std::interfaces::i2p
