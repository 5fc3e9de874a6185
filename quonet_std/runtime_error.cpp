/*
 * Builds the one-line message of a RuntimeError: most kinds only pick a prefix and share the last
 * format line, so Storage with the detail "disk full" reads "storage error: disk full", while the
 * kinds that return inside the switch have a sentence of their own.
 */
#include "quonet_std/runtime_error.h"

#include <fmt/format.h>

#include "quonet_std/text_render.h"

namespace quonet_std {

std::string RuntimeError::text() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Io: prefix = "I/O error"; break;
    case Kind::Storage: prefix = "storage error"; break;
    case Kind::Announce: prefix = "announce error"; break;
    case Kind::Serialization: prefix = "serialization error"; break;
    case Kind::Configuration: prefix = "configuration error"; break;
    case Kind::Resource: prefix = "resource error"; break;
    case Kind::Send: prefix = "send error"; break;
    case Kind::Link: prefix = "link error"; break;
    case Kind::Request: prefix = "request error"; break;
    case Kind::Task: prefix = "task error"; break;
    // The two event-loop states are complete sentences, so a detail set on them is not shown.
    case Kind::NodeNotRunning: return "node event loop is not running";
    case Kind::NodeAlreadyRunning: return "node event loop is already running";
    case Kind::InstanceNameTaken:
      return fmt::format(
          "shared-instance name {} is already served by another Varimesh daemon on this host. Stop "
          "that daemon, or give this one a different instance_name in its config.",
          quote_text(detail));
  }
  return fmt::format("{}: {}", prefix, detail);
}

}  // namespace quonet_std
