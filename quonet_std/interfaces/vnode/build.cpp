/*
 * Turns VNode configuration entries into running interfaces, in a single-radio form and in a form
 * with several vports behind one port. Both builders check the required keys first, then send the
 * radio keys through one shared helper that settles TX power, validates the settings and converts
 * the airtime limits. The results are gathered in a settings struct and handed to the factory
 * taken from the build context. A failed check returns an error before anything is spawned, while
 * a band overlap or an airtime limit above the legal one is only logged. The factory methods at
 * the end lead back to this namespace's spawn functions.
 */
#include "quonet_std/interfaces/vnode/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/interfaces/vnode/jitter.h"
#include "quonet_std/interfaces/vnode/multi_interface.h"
#include "quonet_std/radio/duty_cycle.h"
#include "quonet_std/radio/radio_params.h"

namespace quonet_std::interfaces::vnode {

namespace log = quonet_core::log;

// Limits are in hundredths of a percent, so 1000 is logged as 10.0%. An empty result means that
// nothing was configured and the frequency has no legal limit, which differs from a configured 0,
// meaning unlimited.
std::optional<std::uint16_t> eu868_default_airtime_limit(std::optional<double> configured_percent,
                                                         std::uint32_t frequency_hz) {
  const std::optional<std::uint16_t> legal = radio::eu868_band_duty_limit(frequency_hz);
  if (!configured_percent) {
    if (!legal) return std::nullopt;
    log::messagef(INTERFACE_BUILD_VNODE_LOG, log::Level::Info,
                  "VNode: no airtime_limit_long set; applying ETSI EU868 lawful default for {} Hz -> {:.1f}% duty "
                  "cycle (lt_alock={})",
                  frequency_hz, *legal / 100.0, *legal);
    return legal;
  }
  const double value = *configured_percent;
  const auto limit = quonet_core::saturating_cast<std::uint16_t>(value * 100.0);
  // Zero needs its own test because it stands for unlimited and would pass the plain comparison.
  // With a legal limit of 100, a configured 2.5 becomes 250 and is warned about, and so is 0.
  if (legal && (limit == 0 || limit > *legal)) {
    const std::string shown = limit == 0 ? std::string("0% (unlimited)") : fmt::format("{:.2f}%", value);
    log::messagef(INTERFACE_BUILD_VNODE_LOG, log::Level::Warn,
                  "airtime_limit_long {} exceeds the ETSI EU868 lawful default {:.1f}% for {} Hz; honouring the "
                  "explicit value",
                  shown, *legal / 100.0, frequency_hz);
  }
  // The configured value wins even when it was just warned about; the legal limit is a default,
  // not a cap.
  return limit;
}

namespace {

// The bare unexpected value converts to the result type of either builder, so each check can
// refuse in one return statement.
std::unexpected<RuntimeError> refuse(std::string text) {
  return std::unexpected(RuntimeError::configuration(std::move(text)));
}

// The radio keys of a VNode entry or of one vport.
struct RadioKeys {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  // Empty is kept apart from 0, because an unset power is resolved from the frequency and marked
  // as defaulted.
  std::optional<std::int8_t> tx_power;
  // Both airtime limits are in percent here and become hundredths of a percent in the radio
  // parameters.
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
};

// The TX power resolved for the frequency, the settings checked (a refusal
// is the check's text behind `check_lead`), the airtime limits in
// hundredths of a percent.
std::expected<radio::RadioParams, std::string> resolve_vnode_radio(const RadioKeys& keys, std::string_view check_lead) {
  // The presence flag goes along with the value, since value_or(0) alone would make an unset power
  // look like a configured 0.
  const auto tx_power = static_cast<std::int8_t>(
      radio::resolve_vnode_radio_config(keys.tx_power.has_value(), keys.tx_power.value_or(0), keys.frequency));
  // This has to come before the cast to the unsigned field below, where -1 would turn into 255.
  if (tx_power < 0) return std::unexpected(fmt::format("tx_power {} out of range (0-37)", tx_power));
  radio::RadioParams params;
  params.frequency = keys.frequency;
  params.bandwidth = keys.bandwidth;
  params.tx_power = static_cast<std::uint8_t>(tx_power);
  params.tx_power_defaulted = !keys.tx_power.has_value();
  params.spreading_factor = keys.spreading_factor;
  params.coding_rate = keys.coding_rate;
  if (auto valid = radio::validate_radio_params(params.frequency, params.bandwidth, params.tx_power,
                                                params.spreading_factor, params.coding_rate);
      !valid) {
    return std::unexpected(fmt::format("{}{}", check_lead, radio::display_text(valid.error())));
  }
  // An unset short limit stays unset, whereas the long one can fall back to the legal default.
  // Both are worked out after validation, so refused settings log nothing about airtime.
  if (keys.airtime_limit_short) params.airtime_limit_short = vnode_short_airtime_limit(*keys.airtime_limit_short);
  params.airtime_limit_long = eu868_default_airtime_limit(keys.airtime_limit_long, keys.frequency);
  return params;
}

}  // namespace

// Converts percent to hundredths, dropping any further fraction: 1.239 gives 123. Results are held
// within 0 to 65535, so 700 gives 65535.
std::uint16_t vnode_short_airtime_limit(double percent) {
  const double hundredths = percent * 100;
  // Written as a negated comparison so that NaN also ends up as 0, along with zero and negative
  // input.
  if (!(hundredths > 0)) return 0;
  // Must precede the cast, because converting a floating-point value that doesn't fit the integer
  // type is undefined behaviour.
  if (hundredths >= std::numeric_limits<std::uint16_t>::max()) return std::numeric_limits<std::uint16_t>::max();
  return static_cast<std::uint16_t>(hundredths);
}

// Builds one interface, whose id is the entry's index and whose name is derived from it. The
// optional keys are dereferenced without further tests, so each presence check has to stay ahead
// of the first use of its key.
driver::BuildResult build_vnode_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                          const driver::InterfaceBuildContext& context) {
  if (!config.port) return refuse("VNodeInterface requires port");
  if (!config.frequency) return refuse("VNodeInterface requires frequency");
  // Checked before narrowing, as 5162967296 would otherwise wrap to 868000000 and pass for a
  // plausible frequency.
  if (*config.frequency > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(fmt::format("frequency {} exceeds u32 range", *config.frequency));
  }
  const auto frequency = static_cast<std::uint32_t>(*config.frequency);
  if (!config.bandwidth) return refuse("VNodeInterface requires bandwidth");
  if (!config.spreading_factor) return refuse("VNodeInterface requires spreading_factor");
  if (!config.coding_rate) return refuse("VNodeInterface requires coding_rate");
  const std::uint32_t bandwidth = *config.bandwidth;

  // An overlap is only warned about; the build goes on with the configured frequency.
  if (const auto band = radio::eu868_sub_band(frequency, bandwidth)) {
    log::messagef(INTERFACE_BUILD_VNODE_LOG, log::Level::Warn,
                  "VNodeInterface: frequency {} Hz with bandwidth {} Hz overlaps the {} band, where ERC 70-03 "
                  "permits only <= 25 kHz channel spacing; choose a centre frequency whose signal fits a listed "
                  "sub-band",
                  frequency, bandwidth, *band);
  }
  const RadioKeys keys{frequency,
                       bandwidth,
                       *config.spreading_factor,
                       *config.coding_rate,
                       config.tx_power,
                       config.airtime_limit_short,
                       config.airtime_limit_long};
  auto resolved = resolve_vnode_radio(keys, "VNodeInterface: ");
  if (!resolved) return refuse(std::move(resolved.error()));
  const radio::RadioParams params = *resolved;

  auto size = driver::interface_buffer_size(config, VNODE_DEFAULT_BUFFER_SIZE);
  if (!size) return std::unexpected(size.error());
  auto arm = jitter_arm_from_env();
  if (!arm) return refuse(arm.error());

  VNodeSpawnSettings s;
  s.name = fmt::format("vnode_{}", index);
  // Needs the name set just above, as it is part of the hash input. The result is used here only
  // for the log line; the spawn call gets the identity hash and the name themselves.
  const FrameLattice lattice = jitter_arm_hash(context.transport_identity_hash, s.name);
  s.port = std::filesystem::path(*config.port);
  s.id = index;
  s.buffer_size = *size;
  s.reconnect_notices = context.reconnected_tx;
  s.identity_hash = context.transport_identity_hash;
  s.radio = params;
  s.flow_control = config.flow_control.value_or(false);
  s.test_drop_direct_ingress = config.test_drop_direct_ingress;
  s.arm = *arm;
  auto entry = driver::build_factory(context).spawn_vnode_interface(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());

  // Reads from config and local copies, because the settings struct was moved into the spawn call.
  log::messagef(INTERFACE_BUILD_VNODE_LOG, log::Level::Info,
                "VNode interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm, jitter_arm={}, "
                "frame_class={}, frame_position={})",
                *config.port, frequency, params.spreading_factor, bandwidth, params.coding_rate, params.tx_power,
                arm_number(*arm), lattice.frame_class, lattice.frame_position);
  std::vector<InterfaceEntry> out;
  // Moved in with push_back, since a braced initializer list would copy the entry.
  out.push_back(std::move(*entry));
  return out;
}

// Builds one interface per enabled vport. A single bad subinterface refuses the whole entry, and
// spawning waits until all of them have passed.
driver::BuildResult build_vnode_multi_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                                const driver::InterfaceBuildContext& context) {
  if (!config.port) return refuse("VNodeMultiInterface requires port");
  VNodeMultiSpawnSettings s;
  s.name = fmt::format("vnode_multi_{}", index);
  // The subinterface name of each vport built so far.
  std::vector<std::string_view> taken;
  for (const config::SubinterfaceConfig& sub : config.subinterfaces) {
    // Disabled subinterfaces are skipped before any check, so incomplete ones don't matter and
    // their vports stay free for others.
    if (!sub.enabled) continue;
    const std::string& name = sub.name;
    if (!sub.vport) return refuse(fmt::format("VNodeMultiInterface subinterface '{}' requires vport", name));
    if (*sub.vport > VNODE_MAX_VPORT) {
      return refuse(fmt::format("VNodeMultiInterface subinterface '{}' vport {} out of range (0-{})", name, *sub.vport,
                                VNODE_MAX_VPORT));
    }
    // Two interfaces on one vport would share its radio, and the modem's
    // received packets would all go to one of them.
    const auto same = std::ranges::find(s.vports, *sub.vport, &VportSpec::vport);
    if (same != s.vports.end()) {
      // The position in the vport list also finds the name. If vports 0 and 3 are taken and a
      // third subinterface asks for 3, the offset is 1 and the message names the second one.
      return refuse(fmt::format("VNodeMultiInterface subinterfaces '{}' and '{}' both use vport {}",
                                taken[static_cast<std::size_t>(same - s.vports.begin())], name, *sub.vport));
    }
    if (!sub.frequency) return refuse(fmt::format("VNodeMultiInterface subinterface '{}' requires frequency", name));
    if (*sub.frequency > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(fmt::format("frequency {} exceeds u32 range", *sub.frequency));
    }
    const auto frequency = static_cast<std::uint32_t>(*sub.frequency);
    if (!sub.bandwidth) return refuse(fmt::format("VNodeMultiInterface subinterface '{}' requires bandwidth", name));
    if (!sub.spreading_factor) {
      return refuse(fmt::format("VNodeMultiInterface subinterface '{}' requires spreadingfactor", name));
    }
    if (!sub.coding_rate) return refuse(fmt::format("VNodeMultiInterface subinterface '{}' requires codingrate", name));
    const std::uint32_t bandwidth = *sub.bandwidth;
    if (const auto band = radio::eu868_sub_band(frequency, bandwidth)) {
      log::messagef(INTERFACE_BUILD_VNODE_MULTI_LOG, log::Level::Warn,
                    "VNodeMultiInterface subinterface '{}': frequency {} Hz with bandwidth {} Hz overlaps the {} "
                    "band, where ERC 70-03 permits only <= 25 kHz channel spacing; choose a centre frequency whose "
                    "signal fits a listed sub-band",
                    name, frequency, bandwidth, *band);
    }
    const RadioKeys keys{frequency,
                         bandwidth,
                         *sub.spreading_factor,
                         *sub.coding_rate,
                         sub.tx_power,
                         sub.airtime_limit_short,
                         sub.airtime_limit_long};
    auto resolved = resolve_vnode_radio(keys, fmt::format("VNodeMultiInterface subinterface '{}': ", name));
    if (!resolved) return refuse(std::move(resolved.error()));
    VportSpec v;
    v.radio = *resolved;
    // Ids are taken only by subinterfaces that passed their checks.
    v.id = taken.empty() ? index : context.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
    // Has to follow the id choice, which tests for an empty list, and happens once per stored
    // vport so that both lists keep the same positions. The views point into config, which
    // outlives them.
    taken.push_back(name);
    v.name = fmt::format("{}[{}]", s.name, name);
    v.outgoing = sub.outgoing;
    v.vport = *sub.vport;
    s.vports.push_back(std::move(v));
  }
  // Reached when the list is empty or every subinterface is disabled.
  if (s.vports.empty()) {
    return refuse(fmt::format("VNodeMultiInterface '{}' has no enabled subinterfaces", s.name));
  }
  auto size = driver::interface_buffer_size(config, VNODE_DEFAULT_BUFFER_SIZE);
  if (!size) return std::unexpected(size.error());
  s.port = std::filesystem::path(*config.port);
  s.buffer_size = *size;
  s.reconnect_notices = context.reconnected_tx;
  s.flow_control = config.flow_control.value_or(false);
  // Counted now because the settings are moved away in the next statement.
  const std::size_t count = s.vports.size();
  auto entries = driver::build_factory(context).spawn_vnode_multi_interface(context.executor, std::move(s));
  if (!entries) return std::unexpected(entries.error());
  log::messagef(INTERFACE_BUILD_VNODE_MULTI_LOG, log::Level::Info,
                "VNodeMulti interface on {} ({} vport subinterfaces)", *config.port, count);
  // The explicit move is needed: a dereferenced expected is not a plain local variable, so
  // returning it would copy the list.
  return std::move(*entries);
}

}  // namespace quonet_std::interfaces::vnode

namespace quonet_std::driver {

// Hands the settings on by move and returns the spawn result, error included, unchanged. The
// single-radio builder arrives here through the context's factory.
std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::spawn_vnode_interface(
    const asio::any_io_executor& runtime, interfaces::vnode::VNodeSpawnSettings settings) {
  return interfaces::vnode::spawn_vnode_interface(runtime, std::move(settings));
}

std::expected<std::vector<InterfaceEntry>, RuntimeError> InterfaceFactory::spawn_vnode_multi_interface(
    const asio::any_io_executor& runtime, interfaces::vnode::VNodeMultiSpawnSettings settings) {
  return interfaces::vnode::spawn_vnode_multi_interface(runtime, std::move(settings));
}

}  // namespace quonet_std::driver
