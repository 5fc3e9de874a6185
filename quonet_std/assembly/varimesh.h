#pragma once
// A program's owner of one built node: start, stop and the few things the
// daemon asks of the running node (its memory census, commands to radio
// boards).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quonet_std/driver/builder.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/interfaces/serial/commands.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::assembly {

inline constexpr const char* VARIMESH_LOG = "quonet_std::varimesh";

// What a signal asks of the radio-board serial interfaces.
using SerialCommand = interfaces::serial::SerialCommand;

class VarimeshInstance {
 public:
  explicit VarimeshInstance(driver::BuiltNode built);
  VarimeshInstance(VarimeshInstance&&) noexcept;
  VarimeshInstance& operator=(VarimeshInstance&&) noexcept;
  ~VarimeshInstance();

  std::expected<void, RuntimeError> start();
  // Stops the node (saving its tables) and logs "Varimesh stopped"; on an
  // error nothing is logged and the error comes back unchanged.
  std::expected<void, RuntimeError> stop();

  // The process's memory census with this node's own estimate in it.
  std::string memory_census();
  // Sends the command to every radio-board serial interface without
  // waiting; returns how many it reached.
  std::size_t command_serial_interfaces(SerialCommand command);

  driver::VarimeshNode& node() { return *node_; }

 private:
  std::unique_ptr<driver::VarimeshNode> node_;
};

}  // namespace quonet_std::assembly
