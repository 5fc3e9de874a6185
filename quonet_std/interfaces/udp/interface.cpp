#include "quonet_std/interfaces/udp/interface.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/net/address_lookup.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::udp {

namespace {

UdpLookupResult udp_system_lookup(const std::string& host, std::uint16_t port) {
  return lookup_endpoints<asio::ip::udp>(host, std::to_string(port), SOCK_DGRAM, 0);
}

std::string udp_endpoint_text(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Address, port and, for IPv6, flow information and scope id.
bool udp_same_endpoint(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  if (a.protocol() != b.protocol()) return false;
  if (a.address().is_v4()) return a.address() == b.address() && a.port() == b.port();
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_port == y->sin6_port &&
         x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

// A socket of the address's family, close-on-exec and non-blocking from the
// start, owned by `runtime`.
std::expected<asio::ip::udp::socket, RuntimeError> udp_open_socket(const asio::any_io_executor& runtime,
                                                                   const asio::ip::udp::endpoint& local,
                                                                   bool dual_stack) {
  const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(RuntimeError::io(errno_text(errno)));
  if (dual_stack) {
    // IPv4 targets must stay reachable whatever net.ipv6.bindv6only says.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(RuntimeError::io(errno_text(error)));
    }
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(RuntimeError::io(errno_text(error)));
  }
  asio::ip::udp::socket socket(runtime);
  std::error_code ec;
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(RuntimeError::io(ec.message()));
  }
  return socket;
}

}  // namespace

namespace udp_detail {

// Starts one lookup on a thread of its own and completes on the waiting
// coroutine's executor. A named type: it is kept in a coroutine frame.
struct SystemLookupStart {
  template <typename Handler>
  void operator()(Handler handler, std::string name, std::uint16_t service) const {
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    const auto complete = [](std::shared_ptr<std::optional<Handler>> h, UdpLookupResult result) {
      auto executor = asio::get_associated_executor(**h);
      asio::post(executor, [h, result = std::move(result)]() mutable { std::move (**h)(std::move(result)); });
    };
    try {
      std::thread([held, complete, name = std::move(name), service] {
        complete(held, udp_system_lookup(name, service));
      }).detach();
    } catch (const std::system_error& e) {
      complete(held, std::unexpected(e.code()));
    }
  }
};

}  // namespace udp_detail

asio::awaitable<UdpLookupResult> SystemResolver::resolve(std::string host, std::uint16_t port) {
  udp_detail::SystemLookupStart start;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(UdpLookupResult)>(
      start, asio::use_awaitable, std::move(host), port);
}

UdpResolveSettings default_udp_resolve_settings() {
  static const std::shared_ptr<UdpResolver> system = std::make_shared<SystemResolver>();
  UdpResolveSettings s;
  s.resolver = system;
  return s;
}

bool udp_warns(std::uint64_t n) { return n < 4 || std::has_single_bit(n); }

std::chrono::milliseconds udp_receive_error_pause(std::uint64_t n) {
  if (n < 2) return std::chrono::milliseconds(0);
  if (n >= 100) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(10 * n);
}

asio::ip::udp::endpoint send_only_bind_address(const std::vector<ForwardTarget>& targets) {
  for (const ForwardTarget& t : targets) {
    if (t.address && t.address->address().is_v6()) return {asio::ip::address_v6::any(), 0};
  }
  return {asio::ip::address_v4::any(), 0};
}

// Named, not anonymous: the task lives in the frame of a spawned coroutine.
namespace udp_detail {

namespace log = quonet_core::log;
using UdpClock = std::chrono::steady_clock;

// Datagrams taken or sent in one system call.
constexpr std::size_t UDP_BATCH = 16;

// The task's one wait. Its sources wake it from handlers on its thread; a
// wake while it is busy makes the next wait return at once. Waiting costs no
// system call: no timer is armed and nothing is cancelled.
class UdpWakeup {
 public:
  explicit UdpWakeup(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  // Safe after the task has gone. A full channel already holds a wake.
  void wake() { channel_.try_send(asio::error_code{}, true); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

 private:
  // A bare void(error_code) channel does not compile in this Asio.
  asio::experimental::channel<void(asio::error_code, bool)> channel_;
};
using SharedUdpWakeup = std::shared_ptr<UdpWakeup>;

// Lookup results on their way to the task; everything runs on the task's
// thread, and each target has at most one lookup in flight, so the list
// never holds more entries than there are targets.
struct UdpLookupInbox {
  std::deque<std::pair<std::size_t, UdpLookupResult>> results;
  SharedUdpWakeup wakeup;
  bool closed = false;
};

// The receive the task keeps pending on its socket while it waits: it stays
// registered with the reactor, and what it took waits here for the task.
// Its buffer has room for one byte more than the limit, so that a longer
// datagram shows by its length.
struct UdpReceiveWatch {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(UDP_DATAGRAM_LIMIT + 1, 0);
  bool pending = false;
  bool arrived = false;
  std::size_t length = 0;
  int error = 0;
};
using SharedReceiveWatch = std::shared_ptr<UdpReceiveWatch>;

// Buffers and headers for one recvmmsg, kept for the task's life.
struct UdpReceiveBatch {
  std::array<std::array<std::uint8_t, UDP_DATAGRAM_LIMIT>, UDP_BATCH> buffers{};
  std::array<iovec, UDP_BATCH> io{};
  std::array<mmsghdr, UDP_BATCH> messages{};

  // Headers set again before each call: the kernel writes lengths and flags.
  void reset() {
    for (std::size_t i = 0; i < UDP_BATCH; ++i) {
      io[i] = iovec{buffers[i].data(), buffers[i].size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &io[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// One datagram of an outgoing batch: where it goes and the target it was
// configured as (for the log), the packet itself in the batch's list.
struct UdpSend {
  std::size_t packet = 0;
  asio::ip::udp::endpoint destination;
  asio::ip::udp::endpoint target;
  std::size_t target_index = 0;
};

struct UdpForwardState {
  std::optional<asio::ip::udp::endpoint> address;  // a literal target
  std::string host;
  std::uint16_t port = 0;
  std::optional<asio::ip::udp::endpoint> last_known;
  std::optional<UdpClock::time_point> last_attempt;
  std::optional<UdpClock::time_point> last_success;
  bool lookup_pending = false;
  // A target the socket refuses (no route, say) refuses every packet: a
  // line a second for it, the next one telling how many were held back.
  ThinnedLog send_errors;
};

asio::awaitable<void> run_forward_lookup(std::shared_ptr<UdpResolver> resolver, std::string host, std::uint16_t port,
                                         std::size_t index, std::shared_ptr<UdpLookupInbox> inbox) {
  UdpLookupResult result = std::unexpected(std::make_error_code(std::errc::io_error));
  try {
    result = co_await resolver->resolve(std::move(host), port);
  } catch (const std::system_error& e) {
    result = std::unexpected(e.code());
  } catch (const std::exception&) {
  }
  if (inbox->closed) co_return;
  inbox->results.emplace_back(index, std::move(result));
  inbox->wakeup->wake();
}

enum class UdpStep : std::uint8_t { Nothing, Handled, End };

class UdpTask {
 public:
  UdpTask(std::string name, asio::ip::udp::socket& socket, std::vector<ForwardTarget> targets, bool receive,
          UdpResolveSettings settings, stream::InboundSender inbound, OutboundSource outbound,
          std::shared_ptr<InterfaceStats> stats, std::shared_ptr<UdpLookupInbox> inbox)
      : name_(std::move(name)),
        socket_(socket),
        receive_(receive),
        settings_(std::move(settings)),
        inbound_(std::move(inbound)),
        outbound_(std::move(outbound)),
        stats_(std::move(stats)),
        inbox_(std::move(inbox)),
        wakeup_(std::make_shared<UdpWakeup>(socket.get_executor())),
        watch_(std::make_shared<UdpReceiveWatch>()),
        timer_(socket.get_executor()),
        batch_(std::make_unique<UdpReceiveBatch>()) {
    std::uint64_t seed = 0;
    quonet_core::system_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    coin_ = seed | 1;
    std::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    prefer_ipv6_ = !ec && local.address().is_v6();
    for (ForwardTarget& t : targets) {
      UdpForwardState state;
      state.address = t.address;
      state.host = std::move(t.host);
      state.port = t.port;
      targets_.push_back(std::move(state));
    }
    inbox_->wakeup = wakeup_;
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = wakeup_] { wakeup->wake(); });
  }
  ~UdpTask() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  UdpTask(const UdpTask&) = delete;
  UdpTask& operator=(const UdpTask&) = delete;

  asio::awaitable<void> run() {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (!targets_[i].address) maybe_start_lookup(i);
    }
    for (;;) {
      // Each pass tries the three sources without waiting, from a random
      // one on; only when none had anything does the task wait.
      const std::uint64_t first = next_random() % 3;
      UdpStep step = UdpStep::Nothing;
      for (std::uint64_t i = 0; i < 3 && step == UdpStep::Nothing; ++i) step = co_await try_source((first + i) % 3);
      if (step == UdpStep::End) co_return;
      if (step == UdpStep::Handled) continue;
      OutboundTakeAccess::arm(outbound_, socket_.get_executor());
      arm_receive();
      if (!OutboundTakeAccess::arrived(*outbound_) && !watch_->arrived && inbox_->results.empty()) {
        co_await wakeup_->wait();
      }
    }
  }

 private:
  std::uint64_t next_random() {
    coin_ ^= coin_ << 13;
    coin_ ^= coin_ >> 7;
    coin_ ^= coin_ << 17;
    return coin_;
  }

  asio::awaitable<UdpStep> try_source(std::uint64_t which) {
    if (which == 0) co_return co_await try_receive();
    if (which == 1) co_return try_lookup_result();
    co_return co_await try_take();
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  asio::awaitable<void> receive_failed(int error) {
    const std::uint64_t n = ++recv_error_streak_;
    if (udp_warns(n)) {
      log::messagef(UDP_LOG, log::Level::Warn, "UDP {} recv error (#{} in a row, continuing): {}", name_, n,
                    errno_text(error));
    }
    const auto pause = udp_receive_error_pause(n);
    if (pause.count() > 0) co_await sleep(pause);
  }

  // Starts the pending receive unless one is pending or holds a datagram.
  // Asio tries the receive at once; only when nothing is there does it wait
  // for the socket, which stays registered for reading from the first wait
  // on, so no wait costs a change of the registration.
  void arm_receive() {
    if (watch_->pending || watch_->arrived) return;
    watch_->pending = true;
    socket_.async_receive(asio::buffer(watch_->buffer),
                          [watch = watch_, wakeup = wakeup_](const std::error_code& ec, std::size_t length) {
                            watch->pending = false;
                            // Cancelled only when the socket closes.
                            if (ec.value() == ECANCELED) return;
                            watch->arrived = true;
                            watch->length = length;
                            watch->error = ec ? ec.value() : 0;
                            wakeup->wake();
                          });
  }

  // What the pending receive took, else (while the socket may hold more) a
  // batch read straight from the socket. After a short batch the socket is
  // left to the pending receive.
  asio::awaitable<UdpStep> try_receive() {
    if (watch_->arrived) {
      watch_->arrived = false;
      draining_ = true;
      if (watch_->error != 0) {
        co_await receive_failed(watch_->error);
        co_return UdpStep::Handled;
      }
      recv_error_streak_ = 0;
      co_return co_await deliver(watch_->buffer.data(), watch_->length, watch_->length > UDP_DATAGRAM_LIMIT);
    }
    if (!draining_) co_return UdpStep::Nothing;
    batch_->reset();
    const int got = ::recvmmsg(socket_.native_handle(), batch_->messages.data(), UDP_BATCH, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        draining_ = false;
        co_return UdpStep::Nothing;
      }
      co_await receive_failed(error);
      co_return UdpStep::Handled;
    }
    recv_error_streak_ = 0;
    const auto count = static_cast<std::size_t>(got);
    if (count < UDP_BATCH) draining_ = false;
    for (std::size_t i = 0; i < count; ++i) {
      const mmsghdr& m = batch_->messages[i];
      const UdpStep step =
          co_await deliver(batch_->buffers[i].data(), m.msg_len, (m.msg_hdr.msg_flags & MSG_TRUNC) != 0);
      if (step == UdpStep::End) co_return step;
    }
    co_return UdpStep::Handled;
  }

  // One received datagram: `truncated` when it was longer than the limit.
  asio::awaitable<UdpStep> deliver(const std::uint8_t* data, std::size_t length, bool truncated) {
    if (!receive_ || length == 0) co_return UdpStep::Handled;
    // The buffer holds only the head of a longer datagram, which must not
    // pass for a whole packet.
    if (truncated) {
      const std::uint64_t n = ++truncated_count_;
      if (udp_warns(n)) {
        log::messagef(UDP_LOG, log::Level::Warn, "UDP {} dropped a datagram longer than {} bytes (#{} so far)", name_,
                      UDP_DATAGRAM_LIMIT, n);
      }
      co_return UdpStep::Handled;
    }
    stats_->rx_bytes.fetch_add(length, std::memory_order_relaxed);
    quonet_core::Bytes packet(data, data + length);
    auto sent = inbound_->try_send(std::move(packet));
    if (sent == driver::TrySend::Full) sent = co_await inbound_->send(std::move(packet));
    if (sent == driver::TrySend::Closed) {
      log::messagef(UDP_LOG, log::Level::Debug, "UDP {} incoming channel closed", name_);
      co_return UdpStep::End;
    }
    co_return UdpStep::Handled;
  }

  UdpStep try_lookup_result() {
    if (inbox_->results.empty()) return UdpStep::Nothing;
    auto [index, result] = std::move(inbox_->results.front());
    inbox_->results.pop_front();
    if (index < targets_.size() && !targets_[index].address) apply_lookup_result(targets_[index], result);
    return UdpStep::Handled;
  }

  // Up to a batch of packets that wait already, each to every target, in
  // one system call where the socket takes them all.
  asio::awaitable<UdpStep> try_take() {
    bool ended = false;
    packets_.clear();
    OutboundTakeAccess::take_some(*outbound_, packets_, UDP_BATCH, ended);
    if (packets_.empty()) {
      if (!ended) co_return UdpStep::Nothing;
      log::messagef(UDP_LOG, log::Level::Debug, "UDP {} outgoing channel closed", name_);
      co_return UdpStep::End;
    }
    sends_.clear();
    for (std::size_t p = 0; p < packets_.size(); ++p) plan_forward(p);
    co_await send_planned();
    packets_.clear();
    co_return UdpStep::Handled;
  }

  // The datagrams of one packet, in target order.
  void plan_forward(std::size_t packet) {
    if (targets_.empty()) {
      const std::uint64_t n = ++unforwarded_count_;
      if (udp_warns(n)) {
        log::messagef(UDP_LOG, log::Level::Warn, "UDP {} has no forward address; dropping outgoing packet (#{} so far)",
                      name_, n);
      }
      return;
    }
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      UdpForwardState& t = targets_[i];
      if (t.address) {
        plan_send(packet, *t.address, i);
        continue;
      }
      maybe_start_lookup(i);
      if (t.last_known) {
        plan_send(packet, *t.last_known, i);
      } else {
        log::messagef(UDP_LOG, log::Level::Warn, "UDP {} dropping packet for {}:{}: hostname not resolved yet", name_,
                      t.host, t.port);
      }
    }
  }

  void plan_send(std::size_t packet, const asio::ip::udp::endpoint& target, std::size_t target_index) {
    stats_->tx_bytes.fetch_add(packets_[packet].frame.size(), std::memory_order_relaxed);
    UdpSend& s = sends_.emplace_back(UdpSend{packet, target, target, target_index});
    // A dual-stack socket reaches IPv4 hosts through their mapped form.
    if (prefer_ipv6_ && target.address().is_v4()) {
      s.destination = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                                              target.port());
    }
  }

  // Sends what plan_send listed, in order. A datagram the socket refuses is
  // logged (thinned per target) and skipped; the rest still go.
  asio::awaitable<void> send_planned() {
    io_.resize(sends_.size());
    messages_.resize(sends_.size());
    for (std::size_t i = 0; i < sends_.size(); ++i) {
      quonet_core::Bytes& packet = packets_[sends_[i].packet].frame;
      io_[i] = iovec{packet.data(), packet.size()};
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_name = sends_[i].destination.data();
      messages_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sends_[i].destination.size());
      messages_[i].msg_hdr.msg_iov = &io_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t next = 0;
    while (next < sends_.size()) {
      const int n = ::sendmmsg(socket_.native_handle(), messages_.data() + next,
                               static_cast<unsigned int>(sends_.size() - next), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        next += static_cast<std::size_t>(n);
        continue;
      }
      // The call failed on its first datagram.
      int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::error_code ec;
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
        error = ec.value() != 0 ? ec.value() : EIO;
      }
      if (auto suffix = targets_[sends_[next].target_index].send_errors.pass()) {
        log::messagef(UDP_LOG, log::Level::Warn, "UDP {} send error to {}: {}{}", name_,
                      udp_endpoint_text(sends_[next].target), errno_text(error), *suffix);
      }
      ++next;
    }
  }

  void maybe_start_lookup(std::size_t index) {
    UdpForwardState& t = targets_[index];
    if (t.lookup_pending) return;
    const auto now = UdpClock::now();
    const auto since = [now](const std::optional<UdpClock::time_point>& then) { return now - *then; };
    bool start = false;
    if (!t.last_attempt) {
      start = true;
    } else if (!t.last_success) {
      start = since(t.last_attempt) >= settings_.retry_interval;
    } else {
      start = since(t.last_success) >= settings_.refresh_interval && since(t.last_attempt) >= settings_.retry_interval;
    }
    if (!start) return;
    t.last_attempt = now;
    t.lookup_pending = true;
    asio::co_spawn(socket_.get_executor(), run_forward_lookup(settings_.resolver, t.host, t.port, index, inbox_),
                   asio::detached);
  }

  void apply_lookup_result(UdpForwardState& t, const UdpLookupResult& result) {
    t.lookup_pending = false;
    const std::string suffix =
        t.last_known ? fmt::format("; keeping last-known address {}", udp_endpoint_text(*t.last_known)) : "";
    if (!result) {
      log::messagef(UDP_LOG, log::Level::Warn, "UDP {} cannot resolve forward {}:{}: {}{}", name_, t.host, t.port,
                    result.error().message(), suffix);
      return;
    }
    if (result->empty()) {
      log::messagef(UDP_LOG, log::Level::Warn, "UDP {} forward {}:{} resolved to no addresses{}", name_, t.host, t.port,
                    suffix);
      return;
    }
    const asio::ip::udp::endpoint* chosen = &result->front();
    for (const auto& candidate : *result) {
      if (candidate.address().is_v6() == prefer_ipv6_) {
        chosen = &candidate;
        break;
      }
    }
    t.last_success = UdpClock::now();
    if (!t.last_known || !udp_same_endpoint(*t.last_known, *chosen)) {
      log::messagef(UDP_LOG, log::Level::Info, "UDP {} forward {}:{} resolved to {}", name_, t.host, t.port,
                    udp_endpoint_text(*chosen));
    }
    t.last_known = *chosen;
  }

  std::string name_;
  asio::ip::udp::socket& socket_;
  bool receive_;
  bool prefer_ipv6_ = false;
  UdpResolveSettings settings_;
  stream::InboundSender inbound_;
  OutboundSource outbound_;
  std::shared_ptr<InterfaceStats> stats_;
  std::shared_ptr<UdpLookupInbox> inbox_;
  SharedUdpWakeup wakeup_;
  SharedReceiveWatch watch_;
  asio::steady_timer timer_;
  std::unique_ptr<UdpReceiveBatch> batch_;
  // The socket may hold datagrams the pending receive has not taken.
  bool draining_ = true;
  // The outgoing batch, kept between batches for their storage.
  std::vector<driver::OutboundFrame> packets_;
  std::vector<UdpSend> sends_;
  std::vector<iovec> io_;
  std::vector<mmsghdr> messages_;
  std::vector<UdpForwardState> targets_;
  std::uint64_t recv_error_streak_ = 0;
  std::uint64_t unforwarded_count_ = 0;
  std::uint64_t truncated_count_ = 0;
  std::uint64_t coin_ = 1;
};

// The task's end closes the outbound queue and ends the inbound stream,
// which tells the event loop that the interface has gone.
asio::awaitable<void> serve_udp_interface(std::string name, asio::ip::udp::socket socket,
                                          std::vector<ForwardTarget> targets, bool receive, UdpResolveSettings settings,
                                          stream::InboundSender inbound, OutboundReceiver receiver,
                                          std::shared_ptr<InterfaceStats> stats) {
  auto outbound = std::make_shared<OutboundTake>(std::move(receiver));
  auto inbox = std::make_shared<UdpLookupInbox>();
  try {
    UdpTask task(name, socket, std::move(targets), receive, std::move(settings), inbound, outbound, std::move(stats),
                 inbox);
    co_await task.run();
  } catch (const std::exception& e) {
    log::messagef(UDP_LOG, log::Level::Error, "UDP {} task failed: {}", name, e.what());
  }
  inbox->closed = true;
  inbox->results.clear();
  outbound->close();
  inbound->finish();
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace udp_detail

std::expected<InterfaceEntry, RuntimeError> start_udp_interface(const asio::any_io_executor& runtime, InterfaceId id,
                                                                std::string name, asio::ip::udp::socket socket,
                                                                std::vector<ForwardTarget> targets, bool receive,
                                                                UdpResolveSettings settings) {
  std::error_code ec;
  if (!receive && targets.empty()) {
    socket.close(ec);
    return std::unexpected(RuntimeError::io("UDP interface that does not receive needs at least one forward address"));
  }
  socket.non_blocking(true, ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    return std::unexpected(RuntimeError::io(ec.message()));
  }
  if (!settings.resolver) settings.resolver = default_udp_resolve_settings().resolver;
  driver::InterfaceSettings queue_settings;
  queue_settings.id = id;
  queue_settings.name = name;
  queue_settings.buffer_size = UDP_QUEUE_CAPACITY;
  queue_settings.inbound_capacity = UDP_QUEUE_CAPACITY;
  queue_settings.kind = static_cast<std::uint8_t>(quonet_core::InterfaceKind::Udp);
  queue_settings.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  auto made = make_new_interface(std::move(queue_settings), true);
  if (!made) {
    socket.close(ec);
    return std::unexpected(RuntimeError::configuration(made.error()));
  }
  driver::InterfaceHandle& handle = made->handle;
  asio::co_spawn(
      runtime,
      udp_detail::serve_udp_interface(std::move(name), std::move(socket), std::move(targets), receive,
                                      std::move(settings), handle.inbound, std::move(handle.outbound), handle.stats),
      asio::detached);
  return std::move(made->entry);
}

std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor& runtime, InterfaceId id,
                                                              std::string name, asio::ip::udp::endpoint listen,
                                                              std::vector<ForwardTarget> targets,
                                                              UdpResolveSettings settings) {
  auto socket = udp_open_socket(runtime, listen, false);
  if (!socket) return std::unexpected(socket.error());
  return start_udp_interface(runtime, id, std::move(name), std::move(*socket), std::move(targets), true,
                             std::move(settings));
}

std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(const asio::any_io_executor& runtime,
                                                                        InterfaceId id, std::string name,
                                                                        std::vector<ForwardTarget> targets,
                                                                        UdpResolveSettings settings) {
  const auto local = send_only_bind_address(targets);
  auto socket = udp_open_socket(runtime, local, local.address().is_v6());
  if (!socket) return std::unexpected(socket.error());
  return start_udp_interface(runtime, id, std::move(name), std::move(*socket), std::move(targets), false,
                             std::move(settings));
}

}  // namespace quonet_std::interfaces::udp
