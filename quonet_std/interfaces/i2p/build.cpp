/*
 * Turns one I2P config section into running interfaces: an optional connectable endpoint, then one
 * client for each configured peer. Shared settings are checked first, so a bad queue length or
 * access code fails the build before anything starts. The endpoint is handed the new-interface
 * channel and the id counter and adds nothing to the result, while peer entries are collected and
 * returned. The base factory's I2P constructors are defined here too, and the build reaches them
 * through the context's factory.
 */
#include "quonet_std/interfaces/i2p/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_std/config/loader.h"

namespace quonet_std::driver {

// The real factory does not override this, so this body is the one it runs. A substitute factory
// that leaves it out starts a real interface as well.
std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::new_i2p_interface(
    const asio::any_io_executor& runtime, interfaces::i2p::I2pPeerSettings settings) {
  return interfaces::i2p::new_i2p_interface(runtime, std::move(settings));
}

std::expected<void, RuntimeError> InterfaceFactory::spawn_i2p_task(const asio::any_io_executor& runtime,
                                                                   interfaces::i2p::I2pServerSettings settings) {
  return interfaces::i2p::spawn_i2p_task(runtime, std::move(settings));
}

}  // namespace quonet_std::driver

namespace quonet_std::interfaces::i2p {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

// Session keys go to the bridge in clear text: a bridge elsewhere on the
// network sees them, so say so, once per run.
void i2p_build_warn_remote_bridge(const std::string& address) {
  // Shared by all builds in the process and atomic, so builds on different threads still give one
  // warning between them.
  static std::atomic<bool> warned{false};
  // Cuts at the last colon because an IPv6 host has colons of its own: "[::1]:7000" gives "[::1]",
  // and the next step strips the brackets to "::1". Without a colon the whole text is taken as the
  // host.
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return;
  std::error_code ec;
  // The error_code overload reports a bad address without throwing. Host names are not resolved,
  // so any name other than "localhost" fails to parse and leads to the warning.
  const auto parsed = asio::ip::make_address(host, ec);
  if (!ec && parsed.is_loopback()) return;
  // The flag is set only after the loopback checks, so a local bridge does not use up the single
  // warning.
  if (warned.exchange(true)) return;
  messagef(INTERFACE_BUILD_I2P_LOG, Level::Warn,
           "I2P_SAM_ADDRESS {} is not a loopback address: the SAM bridge receives the endpoint's private key in "
           "clear text over the network",
           address);
}

}  // namespace

// An unset variable and one that is not valid UTF-8 both give the default address; other text is
// returned without checking its form.
std::string i2p_sam_address_from_environment() {
  const char* value = std::getenv("I2P_SAM_ADDRESS");
  if (value == nullptr || !quonet_core::valid_utf8(value)) return std::string(DEFAULT_SAM_ADDRESS);
  return value;
}

// An empty list is a valid success. The context must hold an id counter when peers are configured,
// since it is dereferenced for each of them.
driver::BuildResult build_i2p_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context) {
  namespace i2p = interfaces::i2p;
  const std::string sam_address = i2p_sam_address_from_environment();
  i2p_build_warn_remote_bridge(sam_address);
  const auto queue_size = driver::interface_buffer_size(config);
  if (!queue_size) return std::unexpected(queue_size.error());
  const std::size_t buffer_size = *queue_size;
  // Held below the longest pause a duration can hold (about 285 years).
  const std::chrono::nanoseconds reconnect_interval =
      std::chrono::seconds(std::min<std::uint64_t>(config.reconnect_interval_secs.value_or(15), 9'000'000'000ULL));
  auto ifac = driver::build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  const bool ingress_control = driver::effective_ingress_control(config);
  // The key file is named by index, so interface 3 uses i2p_iface_3.i2p, and a section whose index
  // changes points to another file.
  const std::filesystem::path key_directory =
      context.storage_dir.value_or(config::resolve_config_dir() / config::DEFAULT_STORAGE_DIR_NAME) / "i2p";
  driver::InterfaceFactory& factory = driver::build_factory(context);
  const bool connectable = config.connectable.value_or(false);

  // Being connectable and having peers are independent; one section may do both.
  if (connectable) {
    i2p::I2pServerSettings s;
    // Copied, not moved, because the peers below need the same settings.
    s.ifac = *ifac;
    s.sam_address = sam_address;
    s.key_path = key_directory / fmt::format("i2p_iface_{}.i2p", index);
    s.name = fmt::format("i2p_{}", index);
    // The endpoint keeps the section's index as its id, whereas peers draw theirs from the shared
    // counter.
    s.id = index;
    s.reconnect_interval = reconnect_interval;
    s.reply_timeout = i2p::I2P_REPLY_TIMEOUT;
    s.silence_timeout = i2p::I2P_SILENCE_TIMEOUT;
    s.next_interface_id = context.next_interface_id;
    s.new_interfaces = context.new_interface_tx;
    s.buffer_size = buffer_size;
    s.socket_hook = context.socket_hook;
    s.ingress_control = ingress_control;
    s.shared_lines = context.shared_lines;
    auto started = factory.spawn_i2p_task(context.executor, std::move(s));
    if (!started) return std::unexpected(started.error());
    messagef(INTERFACE_BUILD_I2P_LOG, Level::Info, "I2P connectable endpoint (interface {})", index);
  }
  std::vector<InterfaceEntry> peers;
  // This tests for an absent list. A list that is present but empty skips the warning and the
  // loop, and gives an empty result.
  if (!config.peers) {
    if (!connectable) {
      messagef(INTERFACE_BUILD_I2P_LOG, Level::Warn, "{} {} has neither `connectable = yes` nor `peers`; nothing to do",
               config::I2P_TYPE, index);
    }
    return peers;
  }
  // The peers go back to the caller rather than into the new-interface
  // channel: nothing takes from the channel while the node starts, and a
  // peer beyond its free places would be lost for the whole run.
  for (const std::string& peer : *config.peers) {
    i2p::I2pPeerSettings s;
    s.ifac = *ifac;
    s.name = fmt::format("i2p_{}_to_{}", index, peer);
    s.sam_address = sam_address;
    s.peer = peer;
    s.reconnect_interval = reconnect_interval;
    s.reply_timeout = i2p::I2P_REPLY_TIMEOUT;
    s.silence_timeout = i2p::I2P_SILENCE_TIMEOUT;
    // fetch_add returns the value before the increment: with the counter at 7, two peers get 7 and
    // 8 and leave it at 9. Being atomic, it gives no number twice.
    s.interface_id = context.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
    s.buffer_size = buffer_size;
    s.reconnect_notices = context.reconnected_tx;
    s.socket_hook = context.socket_hook;
    s.ingress_control = ingress_control;
    auto entry = factory.new_i2p_interface(context.executor, std::move(s));
    // The first peer that fails ends the build with its error; no partial list is returned.
    if (!entry) return std::unexpected(entry.error());
    peers.push_back(std::move(*entry));
    messagef(INTERFACE_BUILD_I2P_LOG, Level::Info, "I2P client peer {} -> {}", index, peer);
  }
  return peers;
}

}  // namespace quonet_std::interfaces::i2p
