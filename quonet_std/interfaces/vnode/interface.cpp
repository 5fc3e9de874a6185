/*
 * Turns a radio configuration into a running VNode interface and keeps its modem going. The spawn
 * function makes the queues and shared stats, returns the driver's entry and moves the other half
 * into a detached coroutine. That coroutine repeats one attempt: get a port, configure it, mark
 * the interface online, run the I/O loop until it stops, close the port. The queues, stats and
 * flags outlive a single attempt, so a reconnect resumes on the same ones. A closed inbound queue,
 * checked after each attempt, ends the cycle.
 */
#include "quonet_std/interfaces/vnode/interface.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/interfaces/vnode/configure.h"
#include "quonet_std/interfaces/vnode/io_task.h"
#include "quonet_std/radio/lora_airtime.h"

namespace quonet_std::interfaces::vnode {

// Apart from the bit rates and airtime, each figure is a multiple of the slot. With a 24 ms slot:
// DIFS 48, contention window 312, spread 96, and jitter_max 360, which is DIFS plus window (2 + 13
// slots). tx_jitter_max is 456, the same 15 slots plus the 4 of the spread.
VNodeRadioTiming vnode_radio_timing(const radio::RadioParams& r) {
  VNodeRadioTiming t;
  // Clamped before the cast, so a rate beyond 32 bits saturates instead of wrapping to a small
  // number.
  t.bitrate = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(radio::lora_raw_bitrate(r.bandwidth, r.spreading_factor, r.coding_rate), UINT32_MAX));
  const auto preamble = radio::vnode_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth);
  t.nominal_bitrate = radio::lora_nominal_bitrate(r.bandwidth, r.spreading_factor, r.coding_rate, preamble);
  t.slot = radio::csma_slot_time_ms(r.bandwidth, r.spreading_factor, r.coding_rate);
  t.frame_airtime =
      radio::lora_airtime_split_ms(radio::VNODE_HW_MTU, r.bandwidth, r.spreading_factor, r.coding_rate, preamble);
  t.difs = 2 * t.slot;
  t.contention_window = 13 * t.slot;
  t.spread = 4 * t.slot;
  t.tx_jitter_max = 19 * t.slot;
  // The 50 ms floor covers airtime, DIFS and window, and the spread comes on top. A 10 ms frame
  // with a 1 ms slot gives max(25, 50) + 4 = 54 ms; a 1000 ms frame with a 24 ms slot gives 1360 +
  // 96 = 1456 ms.
  t.tx_hold_max = std::max<std::uint64_t>(t.frame_airtime + 15 * t.slot, 50) + 4 * t.slot;
  t.jitter_max = 15 * t.slot;
  return t;
}

// An empty sender switches the notice off. A full and a closed channel are told apart only in the
// log text; the caller carries on either way.
void vnode_notify_reconnect(const NoticeSender& notices, InterfaceId id, std::string_view name) {
  if (!notices) return;
  const auto sent = notices->try_send(InterfaceId{id});
  if (sent == driver::TrySend::Sent) return;
  quonet_core::log::messagef(VNODE_LOG, quonet_core::log::Level::Warn, "{}: reconnect notify failed: {}", name,
                             sent == driver::TrySend::Full ? "no available capacity" : "channel closed");
}

// Named, not anonymous: the supervisor's state lives in a coroutine frame.
namespace supervisor_detail {

namespace log = quonet_core::log;

constexpr auto RETRY_DELAY = std::chrono::seconds(5);
// Airtime limits at or above 100 % are no limit to the accounting.
constexpr std::uint16_t NO_LIMIT_FROM = 10000;

// Everything that must last across attempts. The supervisor coroutine takes it by value and so
// owns it in its frame, while each attempt only borrows it by reference.
struct Supervisor {
  VNodeSpawnSettings s;
  // Computed once at spawn from the identity hash and the interface name, so each reconnect uses
  // the same value.
  FrameLattice lattice;
  stream::InboundSender inbound;
  OutboundSource outbound;
  std::shared_ptr<InterfaceStats> stats;
  std::shared_ptr<InterfaceFlags> flags;
};

std::uint32_t jitter_seed() {
  const std::uint32_t seed = vnode_random_u32();
  // xorshift32 stays at 0 forever.
  return seed == 0 ? 0x9E3779B9u : seed;
}

// Maps "no limit" to 0, the form the transmit accounting is given. A limit of 1500 (15 %) passes
// unchanged, while an absent one or 10000 gives 0.
std::uint16_t accounting_limit(std::optional<std::uint16_t> limit) {
  return limit && *limit < NO_LIMIT_FROM ? *limit : 0;
}

// Hides which kind of source is configured. A connector reports plain text, which is wrapped as a
// serial port error so that both paths log alike.
asio::awaitable<std::expected<radio::SerialPort, VNodeConfigError>> get_port(const VNodePortSource& source) {
  if (const auto* path = std::get_if<std::filesystem::path>(&source)) co_return co_await open_vnode_port(*path);
  auto got = co_await std::get<VNodePortConnector>(source)();
  if (!got) co_return std::unexpected(VNodeConfigError::serial_port(std::move(got.error())));
  co_return std::move(*got);
}

// One connection from opening to closing. It returns normally whatever the outcome, so the
// supervisor treats a failed open, a failed configuration and a lost modem the same way.
// `configured_before` belongs to the caller and turns true at the first success.
asio::awaitable<void> run_attempt(Supervisor& sup, bool& configured_before) {
  const VNodeSpawnSettings& s = sup.s;
  sup.stats->online.store(0, std::memory_order_release);
  auto port = co_await get_port(s.port);
  if (!port) {
    log::messagef(VNODE_LOG, log::Level::Warn, "{}: configuration failed: {}", s.name, display_text(port.error()));
    co_return;
  }
  // No co_await inside a conditional expression: g++ 12 destroys its
  // temporaries too early there.
  auto detection = co_await vnode_configure(*port, s.name, s.radio);
  if (!detection) {
    log::messagef(VNODE_LOG, log::Level::Warn, "{}: configuration failed: {}", s.name, display_text(detection.error()));
    // A failed configuration leaves the port with the caller, so it is closed here before the next
    // attempt opens a new one.
    port->close();
    co_return;
  }
  // Online and ready are set before the reconnect notice, so whoever acts on the notice finds the
  // interface already up.
  sup.stats->online.store(1, std::memory_order_release);
  sup.flags->set_ready();
  if (const auto fw = detection->firmware) {
    log::messagef(VNODE_LOG, log::Level::Info,
                  "{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} dBm)", s.name, fw->major,
                  fw->minor, s.radio.frequency, s.radio.bandwidth, s.radio.spreading_factor, s.radio.coding_rate,
                  s.radio.tx_power);
  }
  // The first successful configuration sends nothing; only later ones count as a reconnect.
  if (configured_before) vnode_notify_reconnect(s.reconnect_notices, s.id, s.name);
  configured_before = true;

  VNodeIoSettings io;
  io.tx.name = s.name;
  io.tx.bandwidth = s.radio.bandwidth;
  io.tx.spreading_factor = s.radio.spreading_factor;
  io.tx.coding_rate = s.radio.coding_rate;
  io.tx.flow_control = s.flow_control;
  io.tx.arm = s.arm;
  io.tx.lattice = sup.lattice;
  io.tx.limit_short = accounting_limit(s.radio.airtime_limit_short);
  io.tx.limit_long = accounting_limit(s.radio.airtime_limit_long);
  io.drop_direct_ingress = s.test_drop_direct_ingress;
  // Same slot formula as in vnode_radio_timing, so the jitter steps match the bounds published in
  // the stats.
  io.jitter.slot_ms = radio::csma_slot_time_ms(s.radio.bandwidth, s.radio.spreading_factor, s.radio.coding_rate);
  io.jitter.generator = jitter_seed();
  io.inbound = sup.inbound;
  io.stats = sup.stats;
  (void)co_await run_vnode_io(*port, sup.outbound, std::move(io));
  port->close();
  // Cleared as soon as the loop ends, so the interface does not show as online during the retry
  // delay.
  sup.stats->online.store(0, std::memory_order_release);
  log::messagef(VNODE_LOG, log::Level::Warn, "{}: disconnected", s.name);
}

// The parameter is by value on purpose: this coroutine runs detached, and a reference would dangle
// once the spawning function returned. `s` refers into that same frame.
asio::awaitable<void> vnode_supervisor(Supervisor sup) {
  const VNodeSpawnSettings& s = sup.s;
  const VNodeRadioTiming t = vnode_radio_timing(s.radio);
  log::messagef(VNODE_LOG, log::Level::Debug,
                "{}: bitrate={} bps, tx_hold(mtu)<={}ms (airtime {}ms + DIFS {}ms + cw {}ms + spread 0..{}ms), "
                "jitter_max={}ms (DIFS + contention window), jitter_arm={}",
                s.name, t.bitrate, t.tx_hold_max, t.frame_airtime, t.difs, t.contention_window, t.spread, t.jitter_max,
                arm_number(s.arm));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool configured_before = false;
  for (;;) {
    co_await run_attempt(sup, configured_before);
    // Tested after the attempt and before the delay, so a shutdown that ended the I/O loop stops
    // the task without another wait.
    if (!sup.inbound->is_open()) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: event loop shut down, stopping reconnect", s.name);
      sup.outbound->close();
      co_return;
    }
    timer.expires_after(RETRY_DELAY);
    std::error_code ignored;
    // The error is redirected into a variable because a plain use_awaitable would throw it and end
    // the supervisor.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace supervisor_detail

std::expected<NewInterface, RuntimeError> make_vnode_interface(InterfaceId id, std::string name,
                                                               std::size_t buffer_size,
                                                               const radio::RadioParams& radio, JitterArm arm,
                                                               bool ready) {
  const VNodeRadioTiming timing = vnode_radio_timing(radio);
  driver::InterfaceSettings queue_settings;
  queue_settings.id = id;
  queue_settings.name = std::move(name);
  queue_settings.buffer_size = buffer_size;
  queue_settings.inbound_capacity = buffer_size;
  queue_settings.hw_mtu = static_cast<std::uint32_t>(radio::VNODE_HW_MTU);
  queue_settings.bitrate = timing.bitrate;
  queue_settings.kind = static_cast<std::uint8_t>(quonet_core::InterfaceKind::VNode);
  queue_settings.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  // A refused setting, such as a buffer size of 0, comes back here and is passed on as a
  // configuration error.
  auto made = make_new_interface(std::move(queue_settings), ready);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  InterfaceStats& stats = *made->handle.stats;
  const CsmaWindow window = vnode_csma_window(arm, radio.spreading_factor, radio.coding_rate, radio.bandwidth);
  // Filled in before either half leaves this function, so the driver and the supervisor both start
  // with final bounds. The frame slots are given only when the arm's window uses acquisition.
  stats.transmit_timing = TransmitTiming{
      .jitter_max_ms = timing.tx_jitter_max,
      .hold_spread_max_ms = timing.spread,
      .acquisition_max_ms = window.acquisition_max_ms,
      .acquisition_frame_slots = window.acquisition ? window.frame_slots : std::nullopt,
  };
  stats.online.store(0, std::memory_order_release);
  return std::move(*made);
}

std::expected<InterfaceEntry, RuntimeError> spawn_vnode_interface(const asio::any_io_executor& runtime,
                                                                  VNodeSpawnSettings settings) {
  auto made =
      make_vnode_interface(settings.id, settings.name, settings.buffer_size, settings.radio, settings.arm, false);
  if (!made) return std::unexpected(std::move(made.error()));
  driver::InterfaceHandle& handle = made->handle;
  reset_vnode_state(*handle.stats);

  supervisor_detail::Supervisor sup;
  // Must come before the next line, which moves the settings and the name away.
  sup.lattice = jitter_arm_hash(settings.identity_hash, settings.name);
  sup.s = std::move(settings);
  sup.inbound = handle.inbound;
  // The outbound receiver is moved into a shared holder because every attempt's I/O loop needs the
  // same queue again.
  sup.outbound = std::make_shared<OutboundTake>(std::move(handle.outbound));
  sup.stats = handle.stats;
  // Copied while the entry is still whole; the entry is moved out to the driver at the return.
  sup.flags = made->entry.flags;
  asio::co_spawn(runtime, supervisor_detail::vnode_supervisor(std::move(sup)), asio::detached);
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::vnode
