/*
 * Gives BlueZ a socket for each write request it makes and turns what arrives there into events
 * for the interface task; in the other direction it sends notifications. accept_write_sockets
 * takes the requests one by one, has accept_write build the socket pair and starts a detached
 * read_write_socket on our end. That reader sends one PeripheralData per packet and finally
 * PeripheralClosed, so the end of a socket follows its data in the channel.
 */
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "quonet_core/log.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_objects.h"

namespace quonet_std::interfaces::ble::bluez {

namespace log = quonet_core::log;

// `fd` is a plain number that nothing here closes by itself: it has to reach read_write_socket,
// whose WriteSocketPackets takes ownership.
struct AcceptedSocket {
  int fd = -1;
  BleAddress address{};
  std::uint16_t mtu = 0;
};

namespace {

// Creates the socket pair of one write request and hands BlueZ its end.
std::expected<AcceptedSocket, std::string> accept_write(const WriteRequest& request, const BleAddress& address) {
  // With an mtu of 0 the read buffer would have no room, and every read would return 0 and look
  // like the end of the socket.
  if (!request.mtu || *request.mtu == 0) return std::unexpected("no usable mtu in the request");
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one write of BlueZ comes out as one packet. A byte
  // stream would run writes together.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected("socketpair: " + errno_text(errno));
  }
  const int ours = pair[0];
  const int theirs = pair[1];
  if (::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK) != 0) {
    // Saved first, because the two close calls may overwrite errno.
    const int error = errno;
    ::close(ours);
    ::close(theirs);
    return std::unexpected("fcntl: " + errno_text(error));
  }
  DbusMessagePtr reply = request.call->new_reply();
  const int fd = theirs;
  const dbus_uint16_t mtu = *request.mtu;
  // libdbus duplicates the descriptor it sends: ours must go, or the reader
  // would never see the end of the socket.
  const bool built = reply && dbus_message_append_args(reply.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_UINT16, &mtu,
                                                       DBUS_TYPE_INVALID);
  ::close(theirs);
  // Our end is closed here because no reader will be started for it; the caller logs the error and
  // goes on to the next request.
  if (!built || !request.call->answer(std::move(reply))) {
    ::close(ours);
    return std::unexpected("the reply carrying the socket could not be sent");
  }
  return AcceptedSocket{ours, address, *request.mtu};
}

}  // namespace

asio::awaitable<void> accept_write_sockets(std::string name, BleEventSender events,
                                           driver::QueueReceiver<WriteRequest> requests) {
  const auto executor = co_await asio::this_coro::executor;
  while (auto request = co_await requests.receive()) {
    if (!request->call) continue;
    const auto address = ble_address_of_device_path(request->device);
    if (!address) {
      const std::string device = request->device.empty() ? "an unnamed device" : dbus_printable(request->device);
      log::messagef(BLUEZ_LOG_TARGET, log::Level::Warn, "BLE {}: write socket for {} not created: {}", name, device,
                    "the device path names no Bluetooth address");
      request->call->answer_error(BLUEZ_ERROR_INVALID_ARGUMENTS, "device path names no Bluetooth address");
      continue;
    }
    auto accepted = accept_write(*request, *address);
    if (!accepted) {
      log::messagef(BLUEZ_LOG_TARGET, log::Level::Warn, "BLE {}: write socket for {} not created: {}", name,
                    fmt_ble_address(*address), accepted.error());
      request->call->answer_error(BLUEZ_ERROR_FAILED, accepted.error());
      continue;
    }
    log::messagef(BLUEZ_LOG_TARGET, log::Level::Debug, "BLE {}: write socket acquired for {} (mtu {})", name,
                  fmt_ble_address(*address), accepted->mtu);
    asio::co_spawn(executor, read_write_socket(accepted->fd, events, accepted->address, accepted->mtu),
                   asio::detached);
  }
}

WriteSocketPackets::WriteSocketPackets(const asio::any_io_executor& executor, int fd, std::size_t mtu)
    : socket_(executor, fd), mtu_(mtu) {}

// Reads first and waits only when there is nothing to read; after a wait it tries again, since
// being readable is just a hint. The buffer starts at mtu_ bytes and shrinks to what came: with an
// mtu of 100, a message of 20 bytes gives 20 bytes. A message longer than mtu_ is cut to that
// length by the socket.
asio::awaitable<std::expected<quonet_core::Bytes, std::error_code>> WriteSocketPackets::next() {
  for (;;) {
    quonet_core::Bytes buffer(mtu_);
    const ssize_t got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      co_return buffer;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(std::error_code(errno, std::system_category()));
    std::error_code ec;
    co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
}

asio::awaitable<void> read_write_socket(int fd, BleEventSender events, BleAddress address, std::uint64_t mtu) {
  // Takes the descriptor before anything else, so that every way out of this coroutine closes it.
  WriteSocketPackets packets(co_await asio::this_coro::executor, fd, static_cast<std::size_t>(mtu));
  for (;;) {
    auto packet = co_await packets.next();
    // A read error and an empty packet end the loop alike, and both are reported below as
    // PeripheralClosed.
    if (!packet || packet->empty()) break;
    // Named, not a temporary inside the co_await: g++ 12 destroys such a
    // temporary twice.
    BleEvent event = PeripheralData{address, mtu, std::move(*packet)};
    // While this send waits, nothing more is read, and further packets stay in the socket.
    const bool sent = co_await events.send(std::move(event));
    // The interface task has gone: nobody is left to tell of the end.
    if (!sent) co_return;
  }
  BleEvent closed = PeripheralClosed{address};
  co_await events.send(std::move(closed));
}

// With a stopped A, a B whose emit fails and a C that takes the value, A is removed, B is tried
// and stays in the list, and C makes the result true; entries after C are not tried. Null entries
// go with the stopped ones, so the loop need not check for them.
bool notify_subscribers(std::vector<std::shared_ptr<NotifySubscription>>& subscriptions, quonet_core::ByteView value) {
  std::erase_if(subscriptions, [](const auto& subscription) { return !subscription || subscription->is_stopped(); });
  for (const auto& subscription : subscriptions) {
    if (subscription->is_stopped()) continue;
    // BlueZ turns one changed Value into a notification to every subscribed
    // central, so one emission reaches them all.
    if (subscription->emit(value)) return true;
  }
  return false;
}

}  // namespace quonet_std::interfaces::ble::bluez
