#include "quonet_std/iface/queue_context.h"

#include <asio/io_context.hpp>

namespace quonet_std::driver {

asio::any_io_executor long_lived_queue_executor() {
  // Deliberately never destroyed: queues made on it may be released by
  // static destructors or detached threads at any time.
  static asio::io_context* const context = new asio::io_context(1);
  return context->get_executor();
}

}  // namespace quonet_std::driver
