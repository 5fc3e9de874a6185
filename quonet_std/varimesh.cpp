/*
 * Puts one assembled node behind a movable handle whose start, stop and census calls are passed on
 * through node_.
 */
#include "quonet_std/varimesh.h"

#include "quonet_core/log.h"
#include "quonet_std/census.h"
#include "quonet_std/driver/node_assembly.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std {

VarimeshInstance::VarimeshInstance(driver::BuiltNode built) : node_(driver::assemble_node(std::move(built))) {}
VarimeshInstance::VarimeshInstance(VarimeshInstance&&) noexcept = default;
VarimeshInstance& VarimeshInstance::operator=(VarimeshInstance&&) noexcept = default;
VarimeshInstance::~VarimeshInstance() = default;

std::expected<void, RuntimeError> VarimeshInstance::start() { return node_->start_driver(); }

std::expected<void, RuntimeError> VarimeshInstance::stop() {
  // A failed stop returns here, so the "stopped" record is written only after a successful one.
  if (auto stopped = node_->stop_node(); !stopped) return stopped;
  quonet_core::log::message(VARIMESH_LOG, quonet_core::log::Level::Info, "Varimesh stopped");
  return {};
}

std::string VarimeshInstance::memory_census() {
  const auto& core = node_->core();
  // The core is locked only while the callback runs, and the diagnostic is returned by value
  // before the lock is released.
  return quonet_std::memory_census([&core] { return lock_or_recover(*core)->memory_diagnostic(); });
}

// No radio-board serial interface exists in this build, so no command
// reaches one.
std::size_t VarimeshInstance::command_serial_interfaces(SerialCommand) { return 0; }

}  // namespace quonet_std
