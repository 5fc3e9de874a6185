/*
 * Checks one configuration entry, fills the pipe settings from it and starts the interface through
 * the factory the context supplies. A missing command or a bad buffer size returns an error before
 * the factory is called. On success the result is a list with exactly one entry.
 */
#include "quonet_std/interfaces/pipe/build.h"

#include <fmt/format.h>

#include <cmath>

#include "quonet_core/log.h"

namespace quonet_std::interfaces::pipe {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

}  // namespace

std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> configured) {
  if (!configured || !std::isfinite(*configured) || *configured < 0) return std::chrono::seconds(5);
  // Longer than a duration can hold: as long as it can.
  const double ns = std::round(*configured * 1e9);
  // The limit as a double is 2^63, one above the largest count, so >= also stops the value the
  // cast below could not hold. 2.5 s gives 2500000000 ns; 1e10 s gives 1e19 and ends at the limit.
  if (ns >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

driver::BuildResult build_pipe_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context) {
  if (!config.command)
    return std::unexpected(RuntimeError::configuration(fmt::format("{} requires command", config::PIPE_TYPE)));
  PipeSettings s;
  s.name = fmt::format("pipe_{}", index);
  s.command = *config.command;
  s.respawn_delay = pipe_respawn_delay(config.respawn_delay);
  s.reconnect_notices = context.reconnected_tx;
  auto size = driver::interface_buffer_size(config, driver::PIPE_DEFAULT_BUFFER_SIZE);
  if (!size) return std::unexpected(size.error());
  s.buffer_size = *size;
  s.id = index;
  auto entry = driver::build_factory(context).spawn_pipe_interface(context.executor, std::move(s));
  if (!entry) return std::unexpected(entry.error());
  messagef(INTERFACE_BUILD_PIPE_LOG, Level::Info, "Pipe interface (command: {})", *config.command);
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

}  // namespace quonet_std::interfaces::pipe
