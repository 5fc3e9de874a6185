#pragma once
// The home of bounded queues that may outlive the node runtime whose tasks
// use them. An Asio channel needs the service of the context it was made on
// until it is destroyed, and the ends of a node's queues are held by the
// application, the node handle and interfaces of other nodes, all of which
// may outlast a stopped node's runtime. This context is never run and never
// destroyed: waits on its queues complete on the waiting task's executor.

#include <asio/any_io_executor.hpp>

namespace quonet_std::driver {

asio::any_io_executor long_lived_queue_executor();

}  // namespace quonet_std::driver
