/*
 * Turns one configuration entry of either KISS type into a running interface. The builder checks
 * the required fields first, fills a KissSettings with the configured values or their defaults,
 * and hands it to the factory, which only forwards to new_kiss_interface. A missing or invalid
 * field is returned as a configuration error before anything is started.
 */
#include "quonet_std/interfaces/kiss/build.h"

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/kiss/interface.h"
#include "quonet_std/interfaces/serial/serial_interface.h"

namespace quonet_std::interfaces::kiss {

namespace {

namespace log = quonet_core::log;

constexpr std::uint32_t KISS_DEFAULT_SPEED = 9600;

// 5, 6 and 7 are kept; a missing value, 8 itself or anything out of range, such as 0 or 9, becomes
// 8 without an error.
std::uint8_t kiss_data_bits(std::optional<std::uint8_t> configured) {
  if (configured && *configured >= 5 && *configured <= 7) return *configured;
  return 8;
}

}  // namespace

std::string ax25_callsign(std::string_view configured) {
  std::string out(configured);
  for (char& c : out) {
    // Compares ASCII ranges by hand, so the result does not depend on the locale: 'k' becomes 'K',
    // while digits and bytes above 127 stay.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

driver::BuildResult build_kiss_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context) {
  const auto refuse = [](std::string text) { return std::unexpected(RuntimeError::configuration(std::move(text))); };
  const bool ax25 = config.type == config::AX25_KISS_TYPE;
  if (!config.port) return refuse(fmt::format("{} requires port", config.type));

  KissSettings s;
  if (ax25) {
    if (!config.callsign) return refuse("AX25KISSInterface requires callsign");
    // Upper-cased before the header is made, so the header and the refusal text show the same
    // form.
    const std::string callsign = ax25_callsign(*config.callsign);
    if (!config.ssid) return refuse("AX25KISSInterface requires ssid");
    auto header = quonet_core::framing::ax25_header_for(callsign, *config.ssid);
    if (!header) {
      return refuse(fmt::format("AX25KISSInterface invalid AX.25 addressing (callsign '{}', ssid {}): {}", callsign,
                                *config.ssid, quonet_core::framing::display_text(header.error())));
    }
    s.ax25 = *header;
  }
  s.line.speed = config.speed.value_or(KISS_DEFAULT_SPEED);
  s.line.databits = kiss_data_bits(config.databits);
  s.line.parity = serial::parse_parity(config.parity.value_or("N"));
  // Only an exact 2 selects two stop bits; any other value falls back to 1.
  s.line.stopbits = config.stopbits == 2 ? 2 : 1;
  auto size = driver::interface_buffer_size(config, KISS_DEFAULT_BUFFER_SIZE);
  if (!size) return std::unexpected(size.error());
  s.buffer_size = *size;
  // Index 3 gives "ax25kiss_3" or "kiss_3".
  s.name = fmt::format("{}_{}", ax25 ? "ax25kiss" : "kiss", index);
  s.port = *config.port;
  s.id = index;
  // The fallbacks come from the struct's own initialisers, so KissTiming stays the one place where
  // they are set.
  const KissTiming defaults;
  s.timing.preamble = config.preamble.value_or(defaults.preamble);
  s.timing.txtail = config.txtail.value_or(defaults.txtail);
  s.timing.persistence = config.persistence.value_or(defaults.persistence);
  s.timing.slottime = config.slottime.value_or(defaults.slottime);
  s.flow_control = config.flow_control.value_or(false);
  s.reconnect_notices = context.reconnected_tx;

  // Name and speed are copied out now because the settings are moved into the factory call and
  // both are needed after it.
  const std::string name = s.name;
  const std::uint32_t speed = s.line.speed;
  auto entry = driver::build_factory(context).new_kiss_interface(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  entry->bitrate = speed;
  log::messagef(INTERFACE_BUILD_KISS_LOG, log::Level::Info, "{} interface on {} (speed={} baud)", config.type,
                *config.port, speed);
  if (config.id_interval || config.id_callsign) {
    log::messagef(INTERFACE_BUILD_KISS_LOG, log::Level::Warn,
                  "KISS interface {}: beacon identification (id_interval/id_callsign) is configured but not yet "
                  "transmitted",
                  name);
  }
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

}  // namespace quonet_std::interfaces::kiss

namespace quonet_std::driver {

std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::new_kiss_interface(
    const asio::any_io_executor& runtime, interfaces::kiss::KissSettings settings) {
  return interfaces::kiss::new_kiss_interface(runtime, std::move(settings));
}

}  // namespace quonet_std::driver
