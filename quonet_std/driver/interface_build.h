#pragma once
// Turning configured interface entries into running interfaces.
//
// Every build takes the entry's index (the InterfaceId of the interface made
// directly from it), the entry and the driver's build context, and returns
// the entries the caller takes over: none when the interfaces register
// themselves over the new-interface channel or the type is unknown. Each
// type's builder sits beside its interface and is found through the type's
// row (config/interface_types.h).
//
// A build may block in the system resolver: never call it on the event
// loop's thread.

#include <cstdint>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/config/config.h"
#include "quonet_std/interfaces/auto/build.h"
#include "quonet_std/interfaces/build_context.h"
#include "quonet_std/interfaces/i2p/build.h"
#include "quonet_std/interfaces/pipe/build.h"
#include "quonet_std/interfaces/tcp/build.h"
#include "quonet_std/interfaces/udp/build.h"
#include "quonet_std/net/kernel_interface.h"

namespace quonet_std::driver {

struct ServicesContext;

// The build context of one node start: the node runtime, the id counter, the
// new-interface channel and the notice queues all come from the node handle
// (reconnections to the reconnected queue, tunnel notices as the second
// notice queue). The caller adds what the handle does not hold.
InterfaceBuildContext interface_build_context(const ServicesContext& services);

// Seconds before the next autoconnect attempt after `failures` failures in
// a row: 12 doubling per failure, at most 300.
double autoconnect_backoff_secs(std::uint32_t failures);
// The autoconnect back-off key of an endpoint: SHA-256 of "host:port", or
// of the host alone without a port.
quonet_core::Hash32 endpoint_hash(std::string_view host, bool has_port, std::uint16_t port);

// Checks the test knob, builds through the type's row and gives the entry's
// access-code state to everything the build returns.
BuildResult build_interface(std::uint64_t index, const config::InterfaceConfig& config,
                            const InterfaceBuildContext& context);

}  // namespace quonet_std::driver
