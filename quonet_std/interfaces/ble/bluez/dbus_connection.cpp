/*
 * Drives a private libdbus connection to the system bus from an Asio executor. libdbus announces
 * its descriptors and timeouts through Impl's callbacks, which turn them into Asio waits; when one
 * fires, libdbus handles it and dispatch_all delivers the queued replies, signals and method
 * calls. open_system does the blocking handshake on a thread and install() then connects the
 * callbacks, while call() parks a coroutine on a Waiter until a reply, its deadline or close()
 * ends it. The state has no lock and relies on a single thread running the executor. Signal
 * handlers get nothing until follow_name_owner has found an owner.
 */
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"

#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace quonet_std::interfaces::ble::bluez {

namespace {

// Messages dispatched in one go before other tasks get their turn.
constexpr int DISPATCH_BATCH = 64;

using CallResult = std::expected<DbusMessagePtr, DbusError>;

DbusError disconnected_error() { return {DBUS_ERROR_DISCONNECTED, "not connected to the bus"}; }
// Also the answer to a null message, which is how a failed message build reaches the caller.
DbusError no_memory_error() { return {DBUS_ERROR_NO_MEMORY, "out of memory"}; }

}  // namespace

// A coroutine's wait for one answer: whoever fills `result` cancels `done`.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : done(executor) {}
  // Serves as an event rather than a clock: cancelling it wakes the waiting coroutine.
  asio::steady_timer done;
  std::optional<CallResult> result;

  // The first answer wins and later ones are dropped. An answer that comes before anyone waits is
  // not lost, because wait() looks at result before it touches the timer.
  void complete(CallResult value) {
    if (result) return;
    result = std::move(value);
    done.cancel();
  }
  // None when `until` passed first.
  asio::awaitable<std::optional<CallResult>> wait(std::chrono::steady_clock::time_point until) {
    // Expiry and cancellation both end the timer wait, and the loop tells them apart by looking at
    // result again.
    while (!result) {
      if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
      done.expires_at(until);
      std::error_code ignored;
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Moves the answer out, so a Waiter serves one wait.
    co_return std::move(*result);
  }
};

// One descriptor libdbus watches, with every watch on it: Asio registers a
// descriptor once, and libdbus may put separate read and write watches on
// the same socket.
struct FdEntry {
  // Constructing the descriptor registers it with Asio and may throw; add_watch catches that.
  FdEntry(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  asio::posix::stream_descriptor descriptor;
  // libdbus owns these pointers, and they may be used only until remove_watch takes them out.
  std::vector<DBusWatch*> watches;
  // Set while a wait in this direction is outstanding, so that arm_fd does not start a second one.
  bool read_pending = false;
  bool write_pending = false;
  // Cleared on removal. Completion handlers share the entry and may still run afterwards, so they
  // test this first.
  bool alive = true;
};

struct TimeoutEntry {
  TimeoutEntry(const asio::any_io_executor& executor, DBusTimeout* t) : timer(executor), timeout(t) {}
  asio::steady_timer timer;
  DBusTimeout* timeout;
  // Cancelling a timer cannot recall a completion that is already queued; one carrying an older
  // number does nothing.
  std::uint64_t generation = 0;
  bool alive = true;
};

// libdbus calls these static functions with a plain pointer to the DbusConnection, so close() has
// to unhook them before the object goes away.
struct DbusConnection::Impl {
  std::map<int, std::shared_ptr<FdEntry>> fds;
  std::map<DBusTimeout*, std::shared_ptr<TimeoutEntry>> timeouts;
  // Each entry holds one reference to its pending call. Whoever takes the entry out, be it
  // on_reply, call() or close(), also drops that reference.
  std::map<DBusPendingCall*, std::shared_ptr<Waiter>> pending;

  static DbusConnection* owner(void* data) { return static_cast<DbusConnection*>(data); }

  // Asio waits fire once, so this runs again after each event and each change of the watches. It
  // combines the wishes of the enabled watches and starts only directions with no wait
  // outstanding. A wait whose watch was disabled is left alone, since on_fd_ready filters it out.
  static void arm_fd(DbusConnection* self, const std::shared_ptr<FdEntry>& entry) {
    bool want_read = false;
    bool want_write = false;
    for (DBusWatch* watch : entry->watches) {
      if (!dbus_watch_get_enabled(watch)) continue;
      const unsigned flags = dbus_watch_get_flags(watch);
      want_read = want_read || (flags & DBUS_WATCH_READABLE) != 0;
      want_write = want_write || (flags & DBUS_WATCH_WRITABLE) != 0;
    }
    auto start = [self, &entry](bool& pending, asio::posix::descriptor_base::wait_type type, unsigned flag) {
      pending = true;
      // Holds the connection weakly, so an idle socket does not keep it alive, but shares the
      // entry, whose pending flag the handler must clear in any case.
      entry->descriptor.async_wait(type, [weak = self->weak_from_this(), entry, flag](const std::error_code& ec) {
        (flag == DBUS_WATCH_READABLE ? entry->read_pending : entry->write_pending) = false;
        auto strong = weak.lock();
        if (!strong || !entry->alive || ec) return;
        on_fd_ready(strong.get(), entry, flag);
      });
    };
    if (want_read && !entry->read_pending) {
      start(entry->read_pending, asio::posix::descriptor_base::wait_read, DBUS_WATCH_READABLE);
    }
    if (want_write && !entry->write_pending) {
      start(entry->write_pending, asio::posix::descriptor_base::wait_write, DBUS_WATCH_WRITABLE);
    }
  }

  static void on_fd_ready(DbusConnection* self, const std::shared_ptr<FdEntry>& entry, unsigned flag) {
    // Handling a watch may remove watches (a disconnect removes them all).
    const std::vector<DBusWatch*> watches = entry->watches;
    for (DBusWatch* watch : watches) {
      if (!entry->alive) break;
      // The copied pointer may belong to a watch that an earlier step removed, so it is looked up
      // in the live list before use.
      if (std::find(entry->watches.begin(), entry->watches.end(), watch) == entry->watches.end()) continue;
      if (!dbus_watch_get_enabled(watch) || (dbus_watch_get_flags(watch) & flag) == 0) continue;
      dbus_watch_handle(watch, flag);
    }
    // Handling a watch only moves bytes and queues messages; the handlers run from this dispatch.
    self->dispatch_all();
    // Dispatching may have closed the connection and released the descriptor, hence the second
    // look at alive.
    if (entry->alive) arm_fd(self, entry);
  }

  // FALSE tells libdbus that the watch could not be added, which makes the operation that needed
  // it fail.
  static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
    DbusConnection* self = owner(data);
    const int fd = dbus_watch_get_unix_fd(watch);
    if (fd < 0) return FALSE;
    // A second watch on the same socket joins the existing entry; a new descriptor starts as an
    // empty slot that is filled below.
    auto& entry = self->impl_->fds[fd];
    if (!entry) {
      try {
        entry = std::make_shared<FdEntry>(self->executor_, fd);
      } catch (const std::system_error&) {
        // Takes the empty slot out again, so that other code never meets a null entry in the map.
        self->impl_->fds.erase(fd);
        return FALSE;
      }
    }
    entry->watches.push_back(watch);
    // Needed for an existing entry too, since the new watch may add a direction.
    arm_fd(self, entry);
    return TRUE;
  }

  // The entry stays as long as another watch uses the descriptor. The return directly after the
  // erase matters, because the loop's iterator is then no longer valid.
  static void remove_watch(DBusWatch* watch, void* data) {
    DbusConnection* self = owner(data);
    for (auto it = self->impl_->fds.begin(); it != self->impl_->fds.end(); ++it) {
      auto& watches = it->second->watches;
      const auto found = std::find(watches.begin(), watches.end(), watch);
      if (found == watches.end()) continue;
      watches.erase(found);
      if (watches.empty()) {
        // libdbus owns the socket: give the descriptor back without closing
        // it; the release also ends the waits still armed on it.
        it->second->alive = false;
        it->second->descriptor.release();
        self->impl_->fds.erase(it);
      }
      return;
    }
  }

  // A newly enabled watch needs a wait started; for a disabled one this cancels nothing.
  static void toggle_watch(DBusWatch* watch, void* data) {
    DbusConnection* self = owner(data);
    for (auto& [fd, entry] : self->impl_->fds) {
      if (std::find(entry->watches.begin(), entry->watches.end(), watch) != entry->watches.end()) {
        arm_fd(self, entry);
        return;
      }
    }
  }

  // Raising the generation makes the completion of any earlier wait on this entry void.
  static void arm_timeout(DbusConnection* self, const std::shared_ptr<TimeoutEntry>& entry) {
    const std::uint64_t generation = ++entry->generation;
    entry->timer.expires_after(std::chrono::milliseconds(std::max(0, dbus_timeout_get_interval(entry->timeout))));
    entry->timer.async_wait([weak = self->weak_from_this(), entry, generation](const std::error_code& ec) {
      auto strong = weak.lock();
      if (!strong || ec || !entry->alive || entry->generation != generation) return;
      // May remove or toggle this very timeout, which is why alive and the generation are tested
      // again before re-arming.
      dbus_timeout_handle(entry->timeout);
      // A call that timed out gets an error reply queued by libdbus, and this dispatch delivers
      // it.
      strong->dispatch_all();
      // libdbus's timeouts repeat until removed or disabled.
      if (entry->alive && entry->generation == generation && dbus_timeout_get_enabled(entry->timeout)) {
        arm_timeout(strong.get(), entry);
      }
    });
  }

  // Disabled timeouts are stored as well, so that toggle_timeout finds them later.
  static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
    DbusConnection* self = owner(data);
    auto entry = std::make_shared<TimeoutEntry>(self->executor_, timeout);
    self->impl_->timeouts[timeout] = entry;
    if (dbus_timeout_get_enabled(timeout)) arm_timeout(self, entry);
    return TRUE;
  }

  static void remove_timeout(DBusTimeout* timeout, void* data) {
    DbusConnection* self = owner(data);
    const auto it = self->impl_->timeouts.find(timeout);
    if (it == self->impl_->timeouts.end()) return;
    // libdbus may free the timeout after this callback, so a completion already queued must not
    // touch it.
    it->second->alive = false;
    it->second->timer.cancel();
    self->impl_->timeouts.erase(it);
  }

  static void toggle_timeout(DBusTimeout* timeout, void* data) {
    DbusConnection* self = owner(data);
    const auto it = self->impl_->timeouts.find(timeout);
    if (it == self->impl_->timeouts.end()) return;
    // A timeout armed at generation 1 goes to 2 here and to 3 in arm_timeout if it is enabled, so
    // a completion queued for 1 is ignored.
    ++it->second->generation;
    it->second->timer.cancel();
    if (dbus_timeout_get_enabled(timeout)) arm_timeout(self, it->second);
  }

  static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    // libdbus forbids dispatching from inside this callback.
    if (status == DBUS_DISPATCH_DATA_REMAINS) owner(data)->schedule_dispatch();
  }

  // Called by libdbus, and by call() for an answer that is already complete. The entry is taken
  // out first, so a second run for the same call finds nothing and returns. Error replies become a
  // DbusError, so callers see only real replies as success.
  static void on_reply(DBusPendingCall* pending, void* data) {
    DbusConnection* self = owner(data);
    const auto it = self->impl_->pending.find(pending);
    if (it == self->impl_->pending.end()) return;
    auto waiter = std::move(it->second);
    self->impl_->pending.erase(it);
    // Stealing makes the reply ours, so it outlives the pending call released below.
    DbusMessagePtr reply(dbus_pending_call_steal_reply(pending));
    dbus_pending_call_unref(pending);
    if (!reply) {
      waiter->complete(std::unexpected(DbusError{DBUS_ERROR_NO_REPLY, "no reply"}));
    } else if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
      waiter->complete(std::unexpected(dbus_error_of(reply.get())));
    } else {
      waiter->complete(std::move(reply));
    }
  }

  // Each method call is reported as handled, so libdbus sends no error reply of its own; answering
  // unknown methods is up to the handler.
  static DBusHandlerResult on_subtree_message(DBusConnection*, DBusMessage* message, void* data) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    (*static_cast<MethodHandler*>(data))(message);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
};

// Takes over the caller's reference. The callbacks are left to install(), because they need
// weak_from_this, which works only once a shared_ptr owns the object.
DbusConnection::DbusConnection(asio::any_io_executor executor, DBusConnection* connection)
    : executor_(std::move(executor)), connection_(connection), impl_(std::make_unique<Impl>()) {}

// libdbus requires a private connection to be closed before its last reference is dropped.
DbusConnection::~DbusConnection() {
  close();
  if (connection_ != nullptr) dbus_connection_unref(connection_);
}

// The outcome of the handshake thread, handed to the opening coroutine.
struct OpenedBus {
  // Null means the handshake failed and error says why.
  DBusConnection* connection = nullptr;
  DbusError error;
};
// The thread never writes opened itself but posts the write to the executor, so the coroutine can
// read it without a lock.
struct OpeningBus {
  explicit OpeningBus(const asio::any_io_executor& executor) : done(executor) {}
  asio::steady_timer done;
  std::optional<OpenedBus> opened;
};

asio::awaitable<std::expected<std::shared_ptr<DbusConnection>, DbusError>> DbusConnection::open_system(
    asio::any_io_executor executor) {
  // The handshake thread touches libdbus too.
  dbus_threads_init_default();
  auto shared = std::make_shared<OpeningBus>(executor);
  // Counts as work on the executor, so its context does not run out of work while only the thread
  // is busy.
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  std::thread([shared, work]() {
    OpenedBus opened;
    DBusError error;
    dbus_error_init(&error);
    // Blocks while it connects and authenticates, hence the thread. The connection is private
    // because libdbus does not allow a shared one to be closed.
    opened.connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (opened.connection != nullptr) {
      // A lost bus must end our waits, not the process.
      dbus_connection_set_exit_on_disconnect(opened.connection, FALSE);
    } else {
      opened.error = {error.name != nullptr ? error.name : DBUS_ERROR_FAILED,
                      error.message != nullptr ? error.message : ""};
    }
    // Frees the error's strings, which were copied just above.
    dbus_error_free(&error);
    asio::post(work, [shared, opened = std::move(opened)]() mutable {
      shared->opened = std::move(opened);
      shared->done.cancel();
    });
  }).detach();
  // Has no deadline: only the posted outcome ends the loop.
  while (!shared->opened) {
    shared->done.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await shared->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (shared->opened->connection == nullptr) co_return std::unexpected(std::move(shared->opened->error));
  std::shared_ptr<DbusConnection> connection(new DbusConnection(executor, shared->opened->connection));
  // On failure the shared_ptr is dropped here, and the destructor closes the connection.
  if (!connection->install()) co_return std::unexpected(no_memory_error());
  co_return connection;
}

// The filter goes in before the watch functions, as setting those makes libdbus call add_watch at
// once for watches it already has, and from then on data can arrive.
bool DbusConnection::install() {
  if (!dbus_connection_add_filter(connection_, &DbusConnection::filter, this, nullptr)) return false;
  if (!dbus_connection_set_watch_functions(connection_, &Impl::add_watch, &Impl::remove_watch, &Impl::toggle_watch,
                                           this, nullptr) ||
      !dbus_connection_set_timeout_functions(connection_, &Impl::add_timeout, &Impl::remove_timeout,
                                             &Impl::toggle_timeout, this, nullptr)) {
    return false;
  }
  dbus_connection_set_dispatch_status_function(connection_, &Impl::dispatch_status, this, nullptr);
  // What arrived during the handshake (NameAcquired) waits for a dispatch.
  schedule_dispatch();
  return true;
}

// Several requests before the next turn of the executor share one posted dispatch. The flag is
// cleared before dispatching, so that dispatch_all can post again for what it leaves over.
void DbusConnection::schedule_dispatch() {
  if (dispatch_posted_ || closed_) return;
  dispatch_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()]() {
    if (auto self = weak.lock()) {
      self->dispatch_posted_ = false;
      self->dispatch_all();
    }
  });
}

void DbusConnection::dispatch_all() {
  // A handler that leads back here during a dispatch returns at once, and the outer loop carries
  // on.
  if (dispatching_ || closed_) return;
  dispatching_ = true;
  // A handler may drop the last outside reference; this one keeps the object until the loop is
  // done with its members.
  auto keep = shared_from_this();
  int budget = DISPATCH_BATCH;
  DBusDispatchStatus status = DBUS_DISPATCH_COMPLETE;
  while (!closed_ && (status = dbus_connection_dispatch(connection_)) == DBUS_DISPATCH_DATA_REMAINS) {
    // With 100 messages queued, this run handles 64 and the one posted below handles the other 36.
    if (--budget == 0) break;
  }
  dispatching_ = false;
  if (!closed_ && status == DBUS_DISPATCH_DATA_REMAINS) schedule_dispatch();
}

// Sees each message before the object path handlers do, and always returns not-yet-handled so that
// those still get theirs.
DBusHandlerResult DbusConnection::filter(DBusConnection*, DBusMessage* message, void* data) {
  auto* self = static_cast<DbusConnection*>(data);
  if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    // With no owner known, the signal handlers get nothing more. The raised count tells a waiting
    // follow_name_owner that its answer is out of date.
    self->owner_.clear();
    ++self->owner_changes_;
    // Moved out before the call because the callback may call close(), which clears on_disconnect_
    // and would destroy the function while it runs.
    if (auto callback = std::move(self->on_disconnect_)) callback();
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // Only the bus itself can put its name in the sender field.
  if (!self->followed_.empty() && dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
      dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                              DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        self->followed_ == name) {
      // An empty new owner means the service has left the bus; its signals are then held back
      // until a new owner appears.
      self->owner_ = new_owner;
      ++self->owner_changes_;
      if (self->on_owner_change_) self->on_owner_change_();
    }
  }
  // Only signals sent by the followed name's current owner pass. The rule is not tested here, it
  // only tells the bus what to send us, so a handler also gets signals that another handler's rule
  // brought in.
  if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL && !self->signal_handlers_.empty() &&
      !self->owner_.empty() && dbus_message_has_sender(message, self->owner_.c_str())) {
    // A handler may add or remove handlers, or close the connection.
    std::vector<std::uint64_t> ids;
    ids.reserve(self->signal_handlers_.size());
    for (const auto& [id, entry] : self->signal_handlers_) ids.push_back(id);
    for (const std::uint64_t id : ids) {
      if (self->closed_) break;
      const auto it = self->signal_handlers_.find(id);
      if (it == self->signal_handlers_.end()) continue;
      // A copy, since a handler that removes itself would otherwise destroy the function being
      // run.
      const SignalHandler handler = it->second.handler;
      handler(message);
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

asio::awaitable<std::expected<DbusMessagePtr, DbusError>> DbusConnection::call(
    DbusMessagePtr message, std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point until) {
  if (!message) co_return std::unexpected(no_memory_error());
  if (closed_ || !connected()) co_return std::unexpected(disconnected_error());
  DBusPendingCall* pending = nullptr;
  // Keeps the timeout between 1 ms and 10 minutes. The lower bound also keeps out -1, which
  // libdbus reads as its own default.
  const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 1, 600000));
  if (!dbus_connection_send_with_reply(connection_, message.get(), &pending, ms)) {
    co_return std::unexpected(no_memory_error());
  }
  // libdbus reports success but hands back no pending call when the connection is already lost.
  if (pending == nullptr) co_return std::unexpected(disconnected_error());
  auto waiter = std::make_shared<Waiter>(executor_);
  // Entered before the notify is set, because on_reply finds its waiter only through this map.
  impl_->pending[pending] = waiter;
  if (!dbus_pending_call_set_notify(pending, &Impl::on_reply, this, nullptr)) {
    impl_->pending.erase(pending);
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    co_return std::unexpected(no_memory_error());
  }
  // Everything runs on this thread, so the answer cannot have come in
  // between the send and the notify; check anyway rather than wait forever.
  if (dbus_pending_call_get_completed(pending)) Impl::on_reply(pending, this);
  // Two limits apply: libdbus's own timeout arrives as an error reply and fills the waiter, while
  // until passing leaves the result empty.
  auto result = co_await waiter->wait(until);
  if (result) co_return std::move(*result);
  // Still pending (an answer would have filled the waiter): give it up, so
  // that a late answer finds nobody.
  if (const auto it = impl_->pending.find(pending); it != impl_->pending.end() && it->second == waiter) {
    // The waiter was compared as well as the pointer because a freed pending call's address can be
    // used again by a later call.
    impl_->pending.erase(it);
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
  co_return std::unexpected(DbusError{DBUS_ERROR_TIMED_OUT, "deadline passed"});
}

// Ids are not reused, so an old id cannot remove a newer handler. After close() the handler is
// still stored, but no match is sent.
std::uint64_t DbusConnection::add_signal_handler(std::string rule, SignalHandler handler) {
  const std::uint64_t id = next_signal_handler_++;
  // Without an error to fill, libdbus queues the AddMatch instead of
  // blocking on it.
  if (!closed_) dbus_bus_add_match(connection_, rule.c_str(), nullptr);
  signal_handlers_.emplace(id, SignalEntry{std::move(rule), std::move(handler)});
  return id;
}

// An unknown id is ignored, which covers handlers removed after close() has emptied the table. The
// rule was stored because RemoveMatch needs the same text as AddMatch.
void DbusConnection::remove_signal_handler(std::uint64_t id) {
  const auto it = signal_handlers_.find(id);
  if (it == signal_handlers_.end()) return;
  if (!closed_) dbus_bus_remove_match(connection_, it->second.rule.c_str(), nullptr);
  signal_handlers_.erase(it);
}

// True means the message was queued, not that it was delivered. The caller keeps its own
// reference.
bool DbusConnection::send(DBusMessage* message) {
  if (closed_ || message == nullptr || !connected()) return false;
  return dbus_connection_send(connection_, message, nullptr) != 0;
}

// Handles calls to the path and to everything below it. A path that is already registered or is
// malformed is refused.
bool DbusConnection::register_subtree(const std::string& path, MethodHandler handler) {
  if (closed_ || subtrees_.contains(path) || !dbus_validate_path(path.c_str(), nullptr)) return false;
  // libdbus keeps the bare address of the handler, so it lives on the heap, where moving the
  // owning pointer does not move it.
  auto owned = std::make_unique<MethodHandler>(std::move(handler));
  static const DBusObjectPathVTable vtable = {nullptr, &Impl::on_subtree_message, nullptr, nullptr, nullptr, nullptr};
  if (!dbus_connection_try_register_fallback(connection_, path.c_str(), &vtable, owned.get(), nullptr)) return false;
  subtrees_.emplace(path, std::move(owned));
  return true;
}

void DbusConnection::unregister_subtree(const std::string& path) {
  const auto it = subtrees_.find(path);
  if (it == subtrees_.end()) return;
  // libdbus must let go of the handler's address before the erase below frees it.
  if (!closed_) dbus_connection_unregister_object_path(connection_, path.c_str());
  subtrees_.erase(it);
}

asio::awaitable<void> DbusConnection::follow_name_owner(std::string name) {
  // Set before the first suspension, so that the filter already recognises a change arriving while
  // the query is under way.
  followed_ = name;
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='" +
      name + "'";
  // Without an error to fill, libdbus queues the AddMatch instead of
  // blocking on it; the bus handles it before the GetNameOwner behind it.
  dbus_bus_add_match(connection_, rule.c_str(), nullptr);
  // If the count moves during the call, the filter has already stored an owner and the reply is
  // dropped: seen at 0 and a count of 1 afterwards means the signal decides.
  const std::uint64_t seen = owner_changes_;
  auto message = dbus_new_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  if (message) {
    const char* text = name.c_str();
    dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  }
  auto reply = co_await call(std::move(message), DBUS_CALL_TIMEOUT);
  if (owner_changes_ != seen) co_return;
  // An error reply, as when nobody owns the name, leaves the owner empty, and signals are held
  // back.
  owner_ = reply ? dbus_read_first_string(reply->get()).value_or("") : "";
}

bool DbusConnection::connected() const {
  return !closed_ && connection_ != nullptr && dbus_connection_get_is_connected(connection_);
}

void DbusConnection::close() {
  // Makes a second call do nothing, which the destructor relies on after an explicit close.
  if (closed_ || connection_ == nullptr) return;
  for (const auto& [path, handler] : subtrees_) dbus_connection_unregister_object_path(connection_, path.c_str());
  subtrees_.clear();
  // Set before libdbus is told to close, so that callbacks triggered by the steps below start no
  // new dispatch or call.
  closed_ = true;
  owner_.clear();
  dbus_connection_close(connection_);
  // The watches and timeouts go with the functions; the descriptors are
  // released, never closed.
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
  dbus_connection_remove_filter(connection_, &DbusConnection::filter, this);
  // The map is emptied before any waiter is completed, so code run as a result finds no
  // half-released entry.
  auto pending = std::move(impl_->pending);
  impl_->pending.clear();
  for (auto& [call, waiter] : pending) {
    dbus_pending_call_cancel(call);
    dbus_pending_call_unref(call);
    // Wakes each coroutine still waiting in call() with the disconnected error instead of leaving
    // it until its deadline.
    waiter->complete(std::unexpected(disconnected_error()));
  }
  // Dropping the callbacks and handlers also releases whatever they captured.
  on_disconnect_ = nullptr;
  on_owner_change_ = nullptr;
  signal_handlers_.clear();
}

}  // namespace quonet_std::interfaces::ble::bluez
