#pragma once
// The runtime's error: a kind with a fixed display prefix and the detail text
// of what failed. Client programs print the same texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace quonet_std {

struct RuntimeError {
  enum class Kind : std::uint8_t {
    Io,
    Storage,
    Announce,
    Serialization,
    Configuration,
    Resource,
    Send,
    Link,
    Request,
    NodeNotRunning,
    // The node's event loop runs already: a second start is refused.
    NodeAlreadyRunning,
    // A thread or the event loop failed or could not be started.
    Task,
    // The shared-instance name is served by another daemon; `detail` holds
    // the name.
    InstanceNameTaken,
  };

  Kind kind = Kind::Io;
  std::string detail;

  static RuntimeError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static RuntimeError storage(std::string detail) { return {Kind::Storage, std::move(detail)}; }
  static RuntimeError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }
  static RuntimeError configuration(std::string detail) { return {Kind::Configuration, std::move(detail)}; }
  static RuntimeError task(std::string detail) { return {Kind::Task, std::move(detail)}; }

  // "storage error: {detail}" and the like.
  std::string text() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

}  // namespace quonet_std
