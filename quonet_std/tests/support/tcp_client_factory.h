#pragma once
// Interface factories for builder tests. TcpClientRecordingFactory is for
// tests of what starts TCP clients by itself (autoconnect, discovery
// re-attach): it records the settings of every client it is asked for and
// hands back a bare entry; every other kind of interface is refused.

#include <atomic>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "quonet_std/driver/interface_build.h"

namespace quonet_std_test {

// Refuses every interface kind; a test's recording factory derives from it
// and overrides the one constructor it records.
class RefusingFactory : public quonet_std::driver::InterfaceFactory {
 public:
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> spawn_tcp_client(
      const asio::any_io_executor&, quonet_std::interfaces::tcp::TcpClientSettings) override {
    return std::unexpected(quonet_std::RuntimeError::io("unused"));
  }
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor&, quonet_std::interfaces::tcp::TcpServerSettings) override {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> new_udp_interface(
      const asio::any_io_executor&, std::uint64_t, std::string, asio::ip::udp::endpoint,
      std::vector<quonet_std::driver::ForwardTarget>) override {
    return std::unexpected(quonet_std::RuntimeError::io("unused"));
  }
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> new_udp_send_only_interface(
      const asio::any_io_executor&, std::uint64_t, std::string,
      std::vector<quonet_std::driver::ForwardTarget>) override {
    return std::unexpected(quonet_std::RuntimeError::io("unused"));
  }
  std::expected<quonet_std::interfaces::AutoPeerCountReader, quonet_std::RuntimeError> start_auto_interface(
      const asio::any_io_executor&, std::shared_ptr<std::atomic<std::uint64_t>>,
      quonet_std::interfaces::NewInterfaceSender, quonet_std::interfaces::auto_::AutoInterfaceSettings) override {
    return std::unexpected(quonet_std::RuntimeError::io("unused"));
  }
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> spawn_pipe_interface(
      const asio::any_io_executor&, quonet_std::driver::PipeSettings) override {
    return std::unexpected(quonet_std::RuntimeError::io("unused"));
  }
};

class TcpClientRecordingFactory final : public RefusingFactory {
 public:
  std::vector<quonet_std::interfaces::tcp::TcpClientSettings> clients;
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> spawn_tcp_client(
      const asio::any_io_executor&, quonet_std::interfaces::tcp::TcpClientSettings settings) override {
    quonet_std::driver::InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    clients.push_back(std::move(settings));
    return entry;
  }
};

}  // namespace quonet_std_test
