/*
 * Turns one interface's configuration into serial settings, has a factory spawn the interface and
 * returns it as a one-entry list. Line settings that are absent mostly fall back to defaults,
 * while a missing port, a bad buffer size or bad radio parameters stop the build before anything
 * is spawned. Frequency band and preamble findings are only logged. The entry's bitrate is filled
 * in after the spawn, from the LoRa settings if they give a rate and otherwise from the line
 * speed.
 */
#include "quonet_std/interfaces/serial/build.h"

#include <fmt/format.h>

#include <limits>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/radio/radio_params.h"

namespace quonet_std::interfaces::serial {

namespace {

namespace log = quonet_core::log;

constexpr std::uint32_t SERIAL_DEFAULT_SPEED = 9600;

// Values outside 5 to 7, or none at all, give 8 data bits instead of an error.
std::uint8_t serial_data_bits(std::optional<std::uint8_t> configured) {
  if (configured && *configured >= 5 && *configured <= 7) return *configured;
  return 8;
}

}  // namespace

driver::BuildResult build_serial_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                           const driver::InterfaceBuildContext& context) {
  if (!config.port) return std::unexpected(RuntimeError::configuration("SerialInterface requires port"));
  SerialInterfaceSettings s;
  s.port = *config.port;
  s.speed = config.speed.value_or(SERIAL_DEFAULT_SPEED);
  s.data_bits = serial_data_bits(config.databits);
  s.parity = parse_parity(config.parity.value_or("N"));
  // An unset value compares unequal to 2, so anything but an explicit 2 means one stop bit.
  s.stop_bits = config.stopbits == 2 ? 2 : 1;
  auto buffer_size = driver::interface_buffer_size(config, SERIAL_DEFAULT_BUFFER_SIZE);
  if (!buffer_size) return std::unexpected(buffer_size.error());
  s.buffer_size = *buffer_size;
  s.name = fmt::format("serial_{}", index);

  if (config.frequency) {
    // Clamped because a plain cast would wrap: 4294967396 would become 100 and be checked against
    // the wrong band.
    const auto frequency = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*config.frequency, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t bandwidth = config.bandwidth.value_or(125000);
    // An overlap only warns; the build goes on with the configured frequency.
    if (auto band = radio::eu868_sub_band(frequency, bandwidth)) {
      log::messagef(INTERFACE_BUILD_SERIAL_LOG, log::Level::Warn,
                    "SerialInterface: frequency {} Hz with bandwidth {} Hz overlaps the {} band, where ERC 70-03 "
                    "permits only <= 25 kHz channel spacing; choose a centre frequency whose signal fits a listed "
                    "sub-band",
                    *config.frequency, bandwidth, *band);
    }
  }
  if (auto warning = preamble_warning(s.name, config)) {
    log::messagef(INTERFACE_BUILD_SERIAL_LOG, log::Level::Warn, "{}", *warning);
  }
  // An empty result means there is no radio profile to validate, and the bitrate then stays at the
  // line speed.
  s.radio = resolve_serial_radio_config(config);
  if (s.radio) {
    const SerialRadioConfig& r = *s.radio;
    // This check and the next must precede the narrowing casts below. Cast to 8 unsigned bits, a
    // TX power of -1 would turn into 255, and the error would name a value the user never wrote.
    if (r.frequency > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("SerialInterface: frequency {} exceeds u32 range", r.frequency)));
    }
    if (r.tx_power < 0) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("SerialInterface: tx_power {} out of range (0-{})", r.tx_power, radio::RADIO_MAX_TX_POWER_DBM)));
    }
    // The rules list bandwidths as SX127x parts name them; the board's own
    // spelling of the same setting must pass too.
    auto valid = radio::validate_radio_params(static_cast<std::uint32_t>(r.frequency), sx127x_bandwidth(r.bandwidth),
                                              static_cast<std::uint8_t>(r.tx_power), r.spreading_factor, r.coding_rate);
    if (!valid) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("SerialInterface: {}", radio::display_text(valid.error()))));
    }
  }
  s.test_drop_direct_ingress = config.test_drop_direct_ingress;
  s.reconnect_notice = context.reconnected_tx;
  s.interface_id = index;

  std::uint64_t bitrate = s.speed;
  if (s.radio) {
    const std::uint64_t lora =
        radio::lora_raw_bitrate(s.radio->bandwidth, s.radio->spreading_factor, s.radio->coding_rate);
    // A rate of 0 means none could be worked out, so the line speed stands.
    if (lora != 0) bitrate = lora;
  }
  // Copied now because the settings are moved into the factory call before the log line needs
  // them.
  const std::string port = s.port;
  const std::uint32_t speed = s.speed;
  // Made once, on the first build, and shared by later ones; a factory supplied in the context
  // takes precedence.
  static const std::shared_ptr<driver::InterfaceFactory> real = driver::real_interface_factory();
  driver::InterfaceFactory& factory = context.factory ? *context.factory : *real;
  auto entry = factory.spawn_serial_interface(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  // Capped at the largest 32-bit value so that a greater rate does not wrap.
  entry->bitrate =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(bitrate, std::numeric_limits<std::uint32_t>::max()));
  log::messagef(INTERFACE_BUILD_SERIAL_LOG, log::Level::Info, "Serial interface on {} (speed={} baud)", port, speed);
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

}  // namespace quonet_std::interfaces::serial

namespace quonet_std::driver {

// The path from a factory to the real spawn function; the settings are moved on, and an error
// passes back unchanged to build_serial_interface.
std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::spawn_serial_interface(
    const asio::any_io_executor& runtime, interfaces::serial::SerialInterfaceSettings settings) {
  return interfaces::serial::spawn_serial_interface(runtime, std::move(settings));
}

}  // namespace quonet_std::driver
