#pragma once
// The node a thread works for. A node's runtime thread, and a caller's thread
// while it builds or starts a node, name the node's logger here; records the
// thread writes through the process-wide functions of log.h then carry that
// node's label, as its logger's own records do, so that code below the node
// (interfaces, services) needs no logger of its own to tell nodes apart.

#include "quonet_core/log.h"

namespace quonet_core::log {

// The logger of the node this thread works for; none outside any node.
const Logger* thread_logger();

// Makes `logger` the thread's node logger for the scope's lifetime. The
// logger must outlive the scope; scopes nest.
class ThreadNodeLogger {
 public:
  explicit ThreadNodeLogger(const Logger* logger);
  ~ThreadNodeLogger();
  ThreadNodeLogger(const ThreadNodeLogger&) = delete;
  ThreadNodeLogger& operator=(const ThreadNodeLogger&) = delete;

 private:
  const Logger* previous_;
};

}  // namespace quonet_core::log
