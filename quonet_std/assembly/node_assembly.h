#pragma once
// The last step of building a node: the core over the built storage and
// identity, its service destinations, and the stopped handle around it.

#include <memory>

#include "quonet_core/random.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/driver/node_handle.h"

namespace quonet_std::assembly {

std::unique_ptr<driver::VarimeshNode> assemble_node(driver::BuiltNode built,
                                                    quonet_core::RandomSource& random = quonet_core::system_random());

}  // namespace quonet_std::assembly
