/*
 * Hands the settings an interface entry carries to the transport under the interface's id, and
 * logs some of them. Registration comes first, and an optional setting is passed on only when the
 * entry has it. The logging reads nothing but the entry, so it needs no core lock.
 */
#include "quonet_std/driver/interface_attach.h"

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::driver {

namespace log = quonet_core::log;

void attach_interface(quonet_core::node::NodeCore& core, const InterfaceEntry& entry, InterfaceStatsTable* stats) {
  const InterfaceId id = entry.interface_id;
  auto& transport = core.transport;
  quonet_core::transport::InterfaceSettings settings;
  settings.server = entry.accepted_by;
  transport.register_interface(id, entry.name_text, std::move(settings));
  if (entry.hw_mtu) {
    transport.set_interface_mtu(id, entry.ifac ? ifac_capped_mtu(*entry.hw_mtu, entry.ifac->size) : *entry.hw_mtu);
  }
  if (entry.local_client) transport.set_local_client(id, true);
  const auto full = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  // Full and 0 both go in as no mode, so an entry whose byte was left at 0 counts as Full.
  transport.set_interface_mode(
      id, entry.mode_byte == full || entry.mode_byte == 0 ? std::nullopt : std::optional(entry.mode_byte));
  transport.set_interface_kind(id, entry.kind_byte);
  if (entry.bitrate) {
    // The two rates travel inside the bitrate's record: either may be missing, and without a
    // bitrate neither is passed on.
    quonet_core::transport::InterfaceBitrate record{*entry.bitrate, std::nullopt, std::nullopt};
    if (entry.rate_settings.first) record.rate_a = static_cast<double>(*entry.rate_settings.first);
    if (entry.rate_settings.second) record.rate_b = static_cast<double>(*entry.rate_settings.second);
    transport.set_interface_bitrate(id, record);
  }
  if (entry.announce_cap_bitrate) transport.configure_announce_queue(id, *entry.announce_cap_bitrate);
  // A declared false is passed on too; only an absent value leaves the transport's setting alone.
  if (entry.ingress_control) quonet_core::transport::set_ingress_control(transport, id, *entry.ingress_control);
  if (entry.ifac) core.configure_interface(id, *entry.ifac);
  // The table's lock is taken inside the core lock, so code holding the table must not wait for
  // the core. Attaching the same id again replaces its block.
  if (stats != nullptr && entry.stats) lock_or_recover(*stats)->insert_or_assign(id, entry.stats);
}

void log_declared_settings(const InterfaceEntry& entry) {
  if (entry.bitrate) {
    log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} bitrate: {} bps", entry.name_text, *entry.bitrate);
  }
  if (entry.announce_cap_bitrate) {
    log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} announce-cap bitrate: {} bps (from radio settings)",
                  entry.name_text, *entry.announce_cap_bitrate);
  }
  if (entry.ingress_control && !*entry.ingress_control) {
    log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} ingress control: off (declared by medium)",
                  entry.name_text);
  }
}

}  // namespace quonet_std::driver
