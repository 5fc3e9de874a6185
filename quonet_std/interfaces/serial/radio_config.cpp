/*
 * Decides which radio settings the host asks for and judges what the board answered, with no port
 * access of its own. resolve_serial_radio_config fills gaps in the configuration with defaults and
 * derived values, and requested_block puts the result into the block sent to the board. After the
 * handshake, bring_up_verdict weighs the answer against that block and gives either the profile to
 * price airtime with or the text that explains why the interface stays down. The remaining
 * functions build the warning and the log texts around those steps.
 */
#include "quonet_std/interfaces/serial/radio_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quonet_core/log.h"
#include "quonet_std/radio/duty_cycle.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/radio/radio_params.h"

namespace quonet_std::interfaces::serial {

namespace {

namespace log = quonet_core::log;

// Shared by the resolver and the preamble warning, so both judge the same profile when the
// configuration leaves these settings out.
constexpr std::uint32_t SERIAL_DEFAULT_BANDWIDTH = 125000;
constexpr std::uint8_t SERIAL_DEFAULT_SF = 8;
constexpr std::uint8_t SERIAL_DEFAULT_CR = 5;
constexpr std::uint16_t PREAMBLE_SX127X_LIMIT_SYMBOLS = 20;
constexpr std::uint64_t PREAMBLE_SX127X_LIMIT_MS = 164;
// Only printed here, in the bring-up texts; they have to agree with the attempts and waits the
// handshake really makes, or the log misleads.
constexpr int BRING_UP_ATTEMPTS = 3;
constexpr int BRING_UP_WAIT_MS = 2000;

struct BandwidthSpelling {
  std::uint32_t configured;
  std::uint32_t programmed;
};
// Searched in both directions, so a value may appear only once in each column.
constexpr BandwidthSpelling SX1262_BANDWIDTHS[] = {
    {7800, 7810}, {10400, 10420}, {15600, 15630}, {20800, 20830}, {41700, 41670},
};

// 41700 becomes 41670; values outside the left column, such as 125000 or an already programmed
// 41670, pass through unchanged.
std::uint32_t programmed_bandwidth(std::uint32_t configured) {
  for (const auto& b : SX1262_BANDWIDTHS) {
    if (b.configured == configured) return b.programmed;
  }
  return configured;
}

}  // namespace

std::uint32_t sx127x_bandwidth(std::uint32_t programmed) {
  for (const auto& b : SX1262_BANDWIDTHS) {
    if (b.programmed == programmed) return b.configured;
  }
  return programmed;
}

namespace {

// Turns percent into hundredths of a percent, cutting off the rest: 1.0 gives 100, and 0.019 gives
// 1. From 655.35 percent up the result stays at 65535, since converting a double that does not fit
// the type is undefined.
std::uint16_t percent_to_hundredths(double percent) {
  const double scaled = percent * 100.0;
  // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
  if (!(scaled > 0)) return 0;
  if (scaled >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(scaled);
}

// The tests run from least to most known, and each text relies on the ones before it: no media
// answer, LoRa off in the stored profile, stored on but not running in this boot, and finally
// running yet without a profile.
std::string media_explanation(const std::optional<MediaState>& media) {
  if (!media) {
    return "the board would not name its carriers either, so whether LoRa is switched off, switched on but not "
           "started, or started and broken has to come off its debug port (if00, `[MEDIA] lora=…`)";
  }
  if (!media->configured_lora) {
    return "the board's stored media profile has LoRa switched off, which is why it has no running profile to "
           "name: no retry here can change that, and neither can a reset on its own — switch the carrier back on "
           "(`qnflash --set-media lora=on`) and then reset the board";
  }
  if (!media->running_lora) {
    return "the board's stored media profile has LoRa on but this boot is not running it, which is the one state "
           "where those two honestly differ: a carrier that did not come up at boot has no task to un-ignore and "
           "cannot start before the next reset. Reset the board and its radio comes up on the stored profile — "
           "nothing needs to be reconfigured and nothing here needs to retry";
  }
  return "the board is running its LoRa carrier and still names no profile, so its LoRa task did not get through "
         "`configure_lora`: read the board's debug port (if00) for `[LORA] reconfig FAILED` or a fault before the "
         "first `[LORA] active config`";
}

std::string media_text(const std::optional<MediaState>& media) {
  if (!media) return "media_answered=0";
  return fmt::format("media_answered=1 {} {}",
                     format_lora_setting("media_running", media->running_lora, media->running_ble),
                     format_lora_setting("media_configured", media->configured_lora, media->configured_ble));
}

std::string refused_text(std::string_view name, const RadioConfigBlock& requested) {
  return fmt::format(
      "RADIO_BRINGUP iface={} outcome=refused config_frame=legacy-radio-config config_attempts={} config_wait_ms={} "
      "query_frame=0x{:02x} query_wait_ms={} {} (the board answered neither frame, so this host cannot name the "
      "profile it is running; an QNode restores its stored config at boot, so the requested one is a guess. A "
      "modem the host cannot price is a modem the host does not drive: this interface does not come up, and the "
      "daemon keeps running without it)",
      name, BRING_UP_ATTEMPTS, BRING_UP_WAIT_MS, BOARD_RADIO_QUERY, BRING_UP_WAIT_MS,
      format_radio_profile("requested", requested));
}

}  // namespace

std::optional<SerialRadioConfig> resolve_serial_radio_config(const config::InterfaceConfig& config) {
  // An interface without a frequency has no radio side; the caller then skips the bring-up and the
  // airtime gate.
  if (!config.frequency) return std::nullopt;
  SerialRadioConfig r;
  r.frequency = *config.frequency;
  const std::uint32_t configured_bw = config.bandwidth.value_or(SERIAL_DEFAULT_BANDWIDTH);
  r.bandwidth = programmed_bandwidth(configured_bw);
  if (r.bandwidth != configured_bw) {
    log::messagef(SERIAL_LOG, log::Level::Info,
                  "SerialInterface: bandwidth {} Hz is the SX127x spelling of the SX1262's {} Hz — the same register "
                  "on both parts; programming {} Hz, which the QNode accepts",
                  configured_bw, r.bandwidth, r.bandwidth);
  }
  r.spreading_factor = config.spreading_factor.value_or(SERIAL_DEFAULT_SF);
  r.coding_rate = config.coding_rate.value_or(SERIAL_DEFAULT_CR);
  // Clamped for the power lookup, because a plain narrowing would wrap: 5000000000 becomes
  // 4294967295 here, where a cast would give 705032704 and pick the rules of another band.
  const auto frequency32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.frequency, UINT32_MAX));
  // The flag travels with the value so that a configured power of 0 stays distinct from none
  // configured.
  r.tx_power = static_cast<std::int8_t>(
      radio::resolve_vnode_radio_config(config.tx_power.has_value(), config.tx_power.value_or(0), frequency32));
  // Needs the spreading factor, coding rate and programmed bandwidth set above, as the derived
  // length depends on all three.
  r.preamble_symbols =
      config.preamble_symbols.value_or(radio::vnode_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth));
  r.csma_enabled = config.csma_enabled.value_or(true);
  // A configured long-term limit wins; without one the limit follows from the frequency.
  r.airtime_limit = config.airtime_limit_long ? percent_to_hundredths(*config.airtime_limit_long)
                                              : radio::duty_cycle_limit(r.frequency, std::nullopt);
  return r;
}

// Concerns pinned preambles only, since a derived one is already chosen for the peers. It warns
// when the pin is both above 20 symbols and at least 164 ms long.
std::optional<std::string> preamble_warning(std::string_view name, const config::InterfaceConfig& config) {
  if (!config.frequency || !config.preamble_symbols) return std::nullopt;
  const std::uint16_t pinned = *config.preamble_symbols;
  const std::uint32_t bandwidth = config.bandwidth.value_or(SERIAL_DEFAULT_BANDWIDTH);
  const std::uint8_t sf = config.spreading_factor.value_or(SERIAL_DEFAULT_SF);
  const std::uint8_t cr = config.coding_rate.value_or(SERIAL_DEFAULT_CR);
  // The last three tests also protect the next line, from a division by zero and a shift out of
  // range.
  if (pinned <= PREAMBLE_SX127X_LIMIT_SYMBOLS || bandwidth == 0 || sf < 1 || sf > 12) return std::nullopt;
  // Symbols times 2^SF over bandwidth, in whole milliseconds. A pin of 32 at 125000 Hz lasts 65 ms
  // at SF8, which passes, and 262 ms at SF10, which warns. The product can exceed 32 bits, hence
  // the 64-bit operands.
  const std::uint64_t ms = (std::uint64_t{pinned} * (std::uint64_t{1} << sf) * 1000) / bandwidth;
  if (ms < PREAMBLE_SX127X_LIMIT_MS) return std::nullopt;
  return fmt::format(
      "{}: preamble_symbols = {} is pinned, {} ms on air at SF{}/BW{}. Measured on the rig, SX127x receivers stop "
      "decoding above ~{} symbols (~{} ms) at this bandwidth: every VNode and any other SX127x peer "
      "will lose all frames from this interface silently and one-way, while their own frames still arrive here. "
      "Keep the pin only for a mesh of SX126x receivers; removing it derives {} symbols, which every peer receives.",
      name, pinned, ms, sf, bandwidth, PREAMBLE_SX127X_LIMIT_SYMBOLS, PREAMBLE_SX127X_LIMIT_MS,
      radio::vnode_preamble_symbols(sf, cr, bandwidth));
}

// The same block is sent to the board, compared with its answer and used to price the airtime
// gate, so a setting missing here would be missing in all three.
RadioConfigBlock requested_block(const SerialRadioConfig& radio) {
  RadioConfigBlock b;
  b.frequency = static_cast<std::uint32_t>(radio.frequency);
  b.bandwidth = radio.bandwidth;
  b.spreading_factor = radio.spreading_factor;
  b.coding_rate = radio.coding_rate;
  b.tx_power = radio.tx_power;
  b.preamble_symbols = radio.preamble_symbols;
  b.csma_enabled = radio.csma_enabled;
  b.airtime_limit = radio.airtime_limit;
  return b;
}

// The label prefixes each key, so two profiles can share one line: "requested" gives
// requested_freq, requested_bw and so on. Power, CSMA and airtime limit are not printed.
std::string format_radio_profile(std::string_view label, const RadioConfigBlock& block) {
  return fmt::format("{0}_freq={1} {0}_bw={2} {0}_sf={3} {0}_cr={4} {0}_preamble={5}", label, block.frequency,
                     block.bandwidth, block.spreading_factor, block.coding_rate, block.preamble_symbols);
}

std::string format_lora_setting(std::string_view label, bool lora, bool ble) {
  return fmt::format("{0}_lora={1} {0}_ble={2}", label, lora ? 1 : 0, ble ? 1 : 0);
}

// Any result that ends in BringUpUp carries the profile to price with. BringUpRefused and
// BringUpPortLost match none of the tests and fall through to the refused text.
BringUpVerdict bring_up_verdict(const BringUpResult& result, const RadioConfigBlock& requested, std::string_view name) {
  if (std::holds_alternative<BringUpRequested>(result)) return BringUpUp{requested, std::nullopt};
  if (const auto* running = std::get_if<BringUpRunning>(&result)) {
    // Even on a match the board's own block is returned, so pricing follows what it reported. A
    // mismatch still brings the interface up, with a warning attached.
    if (same_radio_profile(running->block, requested)) return BringUpUp{running->block, std::nullopt};
    return BringUpUp{running->block,
                     fmt::format("RADIO_BRINGUP iface={} outcome=running-differs {} {} (the board did not adopt the "
                                 "config and reports another profile; airtime here is priced at the one it reports)",
                                 name, format_radio_profile("requested", requested),
                                 format_radio_profile("running", running->block))};
  }
  if (const auto* dead = std::get_if<BringUpDeadRadio>(&result)) {
    return BringUpGiveUp{fmt::format(
        "RADIO_BRINGUP iface={} outcome=dead-radio lora=off query_frame=0x{:02x} query_answer=radio-not-running "
        "query_wait_ms={} {} {} (the board answered the radio query by refusing to name a running profile: this "
        "boot never brought its radio up. A legacy config ACK does not contradict that — it is a receipt for the "
        "flash page, a reset away from meaning anything — so an interface here would report Up and hand every "
        "frame to a modem that does not exist. It does not come up, and the daemon keeps running without it. {})",
        name, BOARD_RADIO_QUERY, BRING_UP_WAIT_MS, format_radio_profile("requested", requested),
        media_text(dead->media), media_explanation(dead->media))};
  }
  return BringUpGiveUp{refused_text(name, requested)};
}

}  // namespace quonet_std::interfaces::serial
