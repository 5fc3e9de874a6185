/*
 * Runs bodies on detached threads and keeps an escaping exception from reaching std::terminate.
 * spawn_detached_thread hands the body to run_thread_top_level on the new thread, which turns the
 * exception into an error record. Name, body and logger are owned by the thread, as nobody joins
 * it.
 */
#include "quonet_std/thread.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <thread>

#include "quonet_core/log.h"
#include "quonet_core/log_thread.h"

namespace quonet_std {

void run_thread_top_level(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    quonet_core::log::messagef("quonet_std::thread", quonet_core::log::Level::Error, "thread {} ended: {}", name,
                               e.what());
  } catch (...) {
    quonet_core::log::messagef("quonet_std::thread", quonet_core::log::Level::Error,
                               "thread {} ended by an unknown exception", name);
  }
}

std::error_code spawn_detached_thread(std::string_view name, std::function<void()> body) {
  // Linux refuses a longer name instead of cutting it; the log records use the full one.
  std::string short_name(name.substr(0, 15));
  try {
    // A thread started on a node's behalf writes the node's records.
    const quonet_core::log::Logger* spawner = quonet_core::log::thread_logger();
    std::optional<quonet_core::log::Logger> node;
    // Copied, so the thread does not depend on how long the spawner's logger lives.
    if (spawner != nullptr) node = *spawner;
    std::thread t([short_name, full = std::string(name), body = std::move(body), node = std::move(node)] {
      ::pthread_setname_np(::pthread_self(), short_name.c_str());
      const quonet_core::log::ThreadNodeLogger as_node(node ? &*node : nullptr);
      run_thread_top_level(full, body);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

}  // namespace quonet_std
