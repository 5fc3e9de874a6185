/*
 * Resolves a host text on a detached thread and connects to the first address found. The waiting
 * coroutine and the lookup thread share one HookLookupState: the thread stores its result there
 * and posts a timer cancel, which wakes the coroutine. All fields that change after the thread
 * starts are used under the state's mutex. The shared pointer keeps the state alive for whichever
 * side finishes last.
 */
#include "quonet_std/net/socket_hook.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quonet_std/net/address_lookup.h"
#include "quonet_std/net/tcp_connect.h"
#include "quonet_std/thread.h"

namespace quonet_std::services {

namespace {

ConnectError no_addresses(const std::string& host_text) {
  return {std::make_error_code(std::errc::invalid_argument), fmt::format("no addresses for {}", host_text)};
}

}  // namespace

// Coroutine frames hold these, so they need linkage of their own.
namespace hook_detail {

using LookupResult = std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>;

// Shared by the waiting coroutine and the lookup thread. The thread touches
// no Asio object of its own: it only posts to the runtime while the waiter
// is still there, and the waiter's timer is reached only on the runtime.
struct HookLookupState {
  std::mutex mutex;
  asio::any_io_executor executor;
  // Points into the coroutine's frame, so it is valid only until HookLookupWaiter clears it.
  asio::steady_timer* timer = nullptr;
  bool waiting = true;
  std::optional<LookupResult> result;
};

// Tells the lookup thread that nobody waits any more, whether the wait ended,
// was cancelled or its runtime went away with it.
struct HookLookupWaiter {
  std::shared_ptr<HookLookupState> state;
  ~HookLookupWaiter() {
    // A cancel handler that was posted but has not run yet then finds a null timer and leaves the
    // destroyed one alone.
    std::lock_guard lock(state->mutex);
    state->waiting = false;
    state->timer = nullptr;
  }
};

}  // namespace hook_detail

using hook_detail::HookLookupState;
using hook_detail::HookLookupWaiter;
using hook_detail::LookupResult;

HostLookup system_host_lookup() {
  return [](const std::string& host, const std::string& service) -> LookupResult {
    return lookup_endpoints<asio::ip::tcp>(host, service, SOCK_STREAM, IPPROTO_TCP);
  };
}

std::optional<HostText> split_host_text(const std::string& text) {
  // "[::1]:80" gives "::1" and "80"; without brackets, "::1" would split into ":" and "1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  HostText out{text.substr(0, colon), text.substr(colon + 1)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

asio::awaitable<std::expected<asio::ip::tcp::endpoint, ConnectError>> resolve_first_address(std::string host_text,
                                                                                           HostLookup lookup) {
  const auto parts = split_host_text(host_text);
  if (!parts) {
    co_return std::unexpected(
        ConnectError{std::make_error_code(std::errc::invalid_argument), "invalid socket address"});
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<HookLookupState>();
  state->executor = executor;
  // Used as a wake-up signal, not as a clock: it never expires by itself, and cancelling it ends
  // the wait.
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  // Declared after the timer and so destroyed before it, on each return path and also when the
  // suspended frame is destroyed.
  HookLookupWaiter waiter{state};
  {
    std::lock_guard lock(state->mutex);
    state->timer = &timer;
  }

  const std::error_code spawned = spawn_detached_thread(
      "varimesh-lookup", [state, lookup = std::move(lookup), host = parts->host, service = parts->service] {
        // Runs without the mutex, because the lookup may block for long and the waiter's
        // destructor needs the lock.
        LookupResult result = lookup(host, service);
        std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        // The mutex stays held through the post, so the waiter cannot leave between this check and
        // the post. The handler locks the same mutex, which works because post never runs it
        // inline.
        if (!state->waiting) return;
        asio::post(state->executor, [state] {
          std::lock_guard inner(state->mutex);
          if (state->timer != nullptr) state->timer->cancel();
        });
      });
  // Without a thread no result would ever arrive, so the wait must not start.
  if (spawned) co_return std::unexpected(ConnectError::from(spawned));

  bool ready = false;
  {
    std::lock_guard lock(state->mutex);
    ready = state->result.has_value();
  }
  // With the result already stored the wait is skipped: cancelling a timer wakes only waits that
  // have already begun.
  if (!ready) {
    std::error_code ec;
    // The error code is not read afterwards; whether a result was stored tells a finished lookup
    // from a cancelled wait.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::optional<LookupResult> result;
  {
    std::lock_guard lock(state->mutex);
    result = std::move(state->result);
  }
  if (!result) co_return std::unexpected(ConnectError::from(std::make_error_code(std::errc::operation_canceled)));
  if (!*result) {
    const std::error_code code = result->error();
    // A name the resolver does not know has no addresses, as far as the
    // caller is concerned.
    if (&code.category() == &getaddrinfo_category() && (code.value() == EAI_NONAME || code.value() == EAI_NODATA)) {
      co_return std::unexpected(no_addresses(host_text));
    }
    co_return std::unexpected(ConnectError::from(code));
  }
  if ((*result)->empty()) co_return std::unexpected(no_addresses(host_text));
  co_return (*result)->front();
}

asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectError>> socket_hook_connect(std::string host_text,
                                                                                       net::SocketHook hook,
                                                                                       HostLookup lookup) {
  auto address = co_await resolve_first_address(std::move(host_text), std::move(lookup));
  // The lookup's error passes through unchanged, and no socket has been opened at this point.
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await net::connect_tcp_stream(executor, *address, std::move(hook));
  if (!connected) co_return std::unexpected(ConnectError::from(connected.error()));
  co_return std::move(*connected);
}

}  // namespace quonet_std::services
