/*
 * Wraps an assembled node in one object that starts, stops and reports on it. The constructor
 * builds the node first and then gives it its start hook, so start can simply forward to node_.
 */
#include "quonet_std/assembly/varimesh.h"

#include "quonet_core/log.h"
#include "quonet_std/assembly/node_assembly.h"
#include "quonet_std/assembly/shared_instance_services.h"
#include "quonet_std/census.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::assembly {

VarimeshInstance::VarimeshInstance(driver::BuiltNode built) {
  // Both names are copied out before built is moved into assemble_node.
  std::optional<std::string> serve = built.instance_name;
  std::optional<std::string> connect = built.pass_through.client_instance_name;
  node_ = assemble_node(std::move(built));
  node_->set_runtime_services(runtime_services(RuntimeServicesSettings{
      .serve_instance = std::move(serve),
      .connect_instance = std::move(connect),
      .core = node_->core(),
      .interface_stats = node_->interface_stats(),
      .storage_dir = node_->node_storage_path(),
  }));
}
// Moving leaves the source with an empty node_, so it may be assigned to or destroyed but not
// started, stopped or queried.
VarimeshInstance::VarimeshInstance(VarimeshInstance&&) noexcept = default;
VarimeshInstance& VarimeshInstance::operator=(VarimeshInstance&&) noexcept = default;
VarimeshInstance::~VarimeshInstance() = default;

std::expected<void, RuntimeError> VarimeshInstance::start() { return node_->start_driver(); }

std::expected<void, RuntimeError> VarimeshInstance::stop() {
  // A failed stop returns its error without logging that the node stopped.
  if (auto stopped = node_->stop_node(); !stopped) return stopped;
  quonet_core::log::message(VARIMESH_LOG, quonet_core::log::Level::Info, "Varimesh stopped");
  return {};
}

std::string VarimeshInstance::memory_census() {
  const auto& core = node_->core();
  // The core is locked inside the callback, so the lock is taken when the census asks for the
  // core's figures and not before.
  return quonet_std::memory_census([&core] { return lock_or_recover(*core)->memory_diagnostic(); });
}

// The channel is process-wide: every radio-board interface whose port is
// open hears the command, whichever node built it.
std::size_t VarimeshInstance::command_serial_interfaces(SerialCommand command) {
  return interfaces::serial::send_serial_command(command);
}

}  // namespace quonet_std::assembly
