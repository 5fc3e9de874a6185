#include "quonet_std/driver/node_handle.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "quonet_core/log.h"
#include "quonet_core/log_thread.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/driver/interface_attach.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/driver/service_threads.h"
#include "quonet_std/iface/farewell.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/storage/storage_flush.h"

namespace quonet_std::driver {

namespace log = quonet_core::log;

// The node runtime: one io_context run by one thread named "varimesh-node".
// The thread holds the runtime, so a runtime shut down in the background
// lives until its thread has left run().
struct VarimeshNode::Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  void shutdown_in_background() {
    work.reset();
    io.stop();
  }
};

namespace {

// Node runtime threads not yet past their last step.
std::atomic<std::size_t> live_node_threads{0};

// The runtime and the thread that runs it. The thread holds the runtime too,
// so that the node's state is torn down on it, and OpenSSL's per-thread
// state with it; the handle joins the thread.
struct NodeRuntimeThread {
  std::shared_ptr<VarimeshNode::Runtime> runtime;
  std::thread thread;
  // Ready once the thread has let go of everything.
  std::shared_future<void> ended;
};

// The thread writes the node's records through `logger`, its own copy of the
// node's logger.
std::expected<NodeRuntimeThread, std::string> build_node_runtime(log::Logger logger) {
  auto runtime = std::make_shared<VarimeshNode::Runtime>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future = ended->get_future().share();
  live_node_threads.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread thread([held = runtime, ended, logger = std::move(logger)]() mutable {
      pthread_setname_np(pthread_self(), "varimesh-node");
      const log::ThreadNodeLogger as_node(&logger);
      // Everything the node's tasks throw ends up in their completion
      // handlers; what escapes here would only end this thread.
      try {
        held->io.run();
      } catch (const std::exception& e) {
        log::messagef(DRIVER_LOG, log::Level::Error, "node runtime ended: {}", e.what());
      }
      held.reset();
      OPENSSL_thread_stop();
      live_node_threads.fetch_sub(1, std::memory_order_acq_rel);
      ended->set_value();
    });
    return NodeRuntimeThread{std::move(runtime), std::move(thread), std::move(ended_future)};
  } catch (const std::system_error& e) {
    live_node_threads.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(std::string(e.what()));
  }
}

// Every channel lives on the long-lived queue context: its ends are held by
// the handle and the application beyond any one run of the node runtime.
template <typename T>
std::pair<std::shared_ptr<BoundedQueue<T>>, QueueReceiver<T>> node_channel(std::size_t capacity) {
  return make_bounded_queue<T>(long_lived_queue_executor(), capacity);
}

template <typename T>
TrySend send_on(const std::shared_ptr<BoundedQueue<T>>& queue, T&& value) {
  if (!queue) return TrySend::Closed;
  return queue->try_send(std::move(value));
}

}  // namespace

void OutgoingTransfers::note(const quonet_core::link::LinkId& link_id) {
  std::lock_guard lock(mutex_);
  if (open_) ++counts_[link_id];
}

std::uint64_t OutgoingTransfers::count(const quonet_core::link::LinkId& link_id) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(link_id);
  return found == counts_.end() ? 0 : found->second;
}

void OutgoingTransfers::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void OutgoingTransfers::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool wait_for_node_threads(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (live_node_threads.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

VarimeshNode::VarimeshNode(std::shared_ptr<NodeCoreHolder> holder, NodeHandleSettings settings)
    : holder_(std::move(holder)),
      core_(shared_core(holder_)),
      settings_(std::move(settings)),
      interface_stats_(std::make_shared<InterfaceStatsTable>()),
      registry_(std::make_shared<InterfaceRegistry>()),
      mirror_(std::make_shared<CompletionMirror>()),
      segment_ahead_(std::make_shared<SegmentAhead>(core_)) {
  if (settings_.create_event_channels) {
    // A zero capacity is refused here, before anything runs.
    auto [control, control_rx] = node_channel<NodeEvent>(settings_.control_channel_capacity);
    auto [data, data_rx] = node_channel<NodeEvent>(settings_.data_channel_capacity);
    control_rx_ = std::move(control_rx);
    data_rx_ = std::move(data_rx);
    delivery_.emplace(std::move(control), std::move(data));
  }
  // Until the first start, batches go nowhere: the channel is closed.
  auto [dispatch, dispatch_rx] = node_channel<NodeOutput>(1);
  dispatch_tx_ = std::move(dispatch);
  dispatch_rx.reset();
}

VarimeshNode::~VarimeshNode() {
  if (auto signal = std::exchange(shutdown_signal_, nullptr)) {
    signal->try_send(true);
    signal->finish();
  }
  const auto bound = std::chrono::steady_clock::now() + DROP_WAIT_BOUND;
  if (auto task = std::exchange(event_loop_task_, {}); task.valid()) {
    while (task.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound) {
    }
  }
  end_runtime(bound);
}

// A program that ends right after the stop must find no node thread left:
// one still tearing down would be cut off with its OpenSSL state unfreed.
// Only on the node thread itself (a handle dropped by one of its own tasks),
// and for a dropped handle whose thread is still busy at the drop's bound,
// is the thread let go instead; it ends as soon as that task returns.
void VarimeshNode::end_runtime(std::optional<std::chrono::steady_clock::time_point> bound) {
  const bool own_thread = runtime_thread_.joinable() && runtime_thread_.get_id() == std::this_thread::get_id();
  if (auto runtime = std::exchange(runtime_, nullptr)) {
    // The interfaces' queues have ended with the loop; those that owe their
    // device a goodbye are let say it first.
    if (!own_thread && runtime_thread_.joinable()) {
      auto farewell_bound = std::chrono::steady_clock::now() + FAREWELL_BOUND;
      if (bound) farewell_bound = std::min(farewell_bound, *bound);
      if (!iface::wait_for_farewells(runtime->io, farewell_bound)) {
        log::message(DRIVER_LOG, log::Level::Warn, "interfaces still saying goodbye at the stop's bound");
      }
    }
    runtime->shutdown_in_background();
  }
  auto ended = std::exchange(runtime_thread_ended_, {});
  if (!runtime_thread_.joinable()) return;
  if (own_thread || (bound && ended.valid() && ended.wait_until(*bound) != std::future_status::ready)) {
    runtime_thread_.detach();
  } else {
    runtime_thread_.join();
  }
}

std::optional<asio::any_io_executor> VarimeshNode::node_executor() const {
  if (!runtime_) return std::nullopt;
  return asio::any_io_executor(runtime_->io.get_executor());
}

quonet_core::Hash16 VarimeshNode::transport_identity_hash() { return lock_or_recover(*core_)->transport.transport_id; }

std::size_t VarimeshNode::path_count() { return lock_or_recover(*core_)->transport.storage.path_count(); }

bool VarimeshNode::transport_enabled() { return lock_or_recover(*core_)->transport.config.enable_transport; }

void VarimeshNode::register_destination(quonet_core::Destination destination) {
  lock_or_recover(*core_)->register_destination(std::move(destination));
}

std::filesystem::path VarimeshNode::node_storage_path() const {
  if (settings_.storage_path) return *settings_.storage_path;
  return settings_.config_dir / "storage";
}

TrySend VarimeshNode::send_output(NodeOutput batch) { return send_on(dispatch_tx_, std::move(batch)); }
TrySend VarimeshNode::notify_interface_gone(InterfaceId id) { return send_on(interface_notice_tx_, std::move(id)); }
TrySend VarimeshNode::send_peer_event(PeerEvent event) { return send_on(peer_event_tx_, std::move(event)); }
TrySend VarimeshNode::send_new_interface(InterfaceEntry entry) { return send_on(new_interface_tx_, std::move(entry)); }

std::optional<EventReceiver> VarimeshNode::take_event_receiver() {
  if (!control_rx_ && !data_rx_) return std::nullopt;
  auto dropped = delivery_ ? delivery_->pending_dropped : nullptr;
  auto declined = delivery_ ? delivery_->declined_kinds : nullptr;
  return EventReceiver(std::move(control_rx_), std::move(data_rx_), std::move(dropped),
                       settings_.overflow_report_interval, std::move(declined));
}

std::expected<void, RuntimeError> VarimeshNode::start_driver() {
  if (event_loop_task_.valid()) return std::unexpected(RuntimeError{RuntimeError::Kind::NodeAlreadyRunning, {}});
  // The start's records, the interface builds' among them, are the node's.
  const log::Logger logger = lock_or_recover(*core_)->transport.logger;
  const log::ThreadNodeLogger as_node(&logger);
  if (settings_.shared_instance && settings_.attached_instance) {
    return std::unexpected(RuntimeError::configuration("cannot both share_instance and connect_to_shared_instance"));
  }
  // An attached client reaches the network only through its daemon.
  const bool client_mode = settings_.attached_instance.has_value();
  const std::vector<config::InterfaceConfig> no_configs;
  const std::vector<config::InterfaceConfig>& configs = client_mode ? no_configs : settings_.interface_configs;
  if (client_mode) {
    log::message(DRIVER_LOG, log::Level::Info, "Shared instance client mode — skipping config interfaces");
  }

  auto built = build_node_runtime(logger);
  if (!built) {
    return std::unexpected(RuntimeError::task("failed to build node runtime: " + built.error()));
  }
  std::shared_ptr<Runtime> runtime = std::move(built->runtime);
  asio::io_context& io = runtime->io;

  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(settings_.interface_configs.size());

  auto [new_interface_tx, new_interface_rx] = node_channel<InterfaceEntry>(NEW_INTERFACE_CHANNEL_CAPACITY);
  auto [reconnected_tx, reconnected_rx] = node_channel<InterfaceId>(INTERFACE_ID_CHANNEL_CAPACITY);
  auto [lost_tx, lost_rx] = node_channel<InterfaceId>(INTERFACE_ID_CHANNEL_CAPACITY);
  auto [tunnel_tx, tunnel_rx] = node_channel<InterfaceId>(INTERFACE_ID_CHANNEL_CAPACITY);
  auto [notice_tx, notice_rx] = node_channel<InterfaceId>(INTERFACE_ID_CHANNEL_CAPACITY);
  auto [peer_tx, peer_rx] = node_channel<PeerEvent>(PEER_EVENT_CHANNEL_CAPACITY);

  // The interfaces are built here; an interface whose access code cannot be
  // derived is not built at all rather than run open.
  // What the interface builds and the discovery services are given; the
  // socket hook sees every outgoing socket, autoconnected ones included.
  ServicesContext context{.executor = io.get_executor(),
                          .queue_executor = long_lived_queue_executor(),
                          .next_interface_id = next_id,
                          .new_interface = new_interface_tx,
                          .reconnected = reconnected_tx,
                          .shared_instance_lost = lost_tx,
                          .tunnel_synthesis = tunnel_tx,
                          .peer_events = peer_tx,
                          .interface_configs = &configs,
                          .registry = registry_,
                          .socket_hook = settings_.socket_hook,
                          .corrupt_every = settings_.corrupt_every,
                          .channel_radio_ports = std::exchange(settings_.channel_radio_ports, {})};
  std::expected<std::vector<InterfaceEntry>, RuntimeError> services = std::vector<InterfaceEntry>{};
  for (const config::InterfaceConfig& c : configs) {
    if (!c.enabled) continue;
    if (auto ifac = build_interface_ifac(c); !ifac) {
      services = std::unexpected(ifac.error());
      break;
    }
  }
  if (services && services_) {
    services = services_(context);
  }
  if (!services) {
    runtime->shutdown_in_background();
    // The channels made for this start close as this returns, and a task
    // the services spawned may still wait on one, with its handler bound to
    // the runtime: the handle keeps the runtime until its next start, its
    // stop or its end.
    end_runtime();
    runtime_ = std::move(runtime);
    runtime_thread_ = std::move(built->thread);
    runtime_thread_ended_ = std::move(built->ended);
    return std::unexpected(services.error());
  }
  // A start after a stop replaces the counter the stop left running.
  traffic_counter_ = start_traffic_counter(interface_stats_);

  new_interface_tx_ = new_interface_tx;
  reconnected_tx_ = reconnected_tx;
  tunnel_synthesis_tx_ = tunnel_tx;
  interface_notice_tx_ = notice_tx;
  peer_event_tx_ = peer_tx;
  next_interface_id_ = next_id;

  InterfaceEntries entries;
  entries.list = std::move(*services);
  {
    auto core = lock_or_recover(*core_);
    auto& transport = core->transport;
    for (const InterfaceEntry& e : entries.list) {
      log_declared_settings(e);
      attach_interface(*core, e, interface_stats_.get());
    }
    // The configured interfaces are summed up even when an attached client
    // builds none of them: the log then shows what the daemon carries for it.
    std::size_t enabled = 0;
    for (std::size_t position = 0; position < settings_.interface_configs.size(); ++position) {
      const config::InterfaceConfig& c = settings_.interface_configs[position];
      if (!c.enabled) continue;
      ++enabled;
      (void)log_interface_setup(transport, position, c);
    }
    // A frame the access code cannot mask must never be offered through
    // link MTU signalling.
    for (auto& [id, record] : transport.interfaces) {
      if (record.ifac && record.mtu) record.mtu = ifac_capped_mtu(*record.mtu, record.ifac->size);
    }
    log::messagef(DRIVER_LOG, log::Level::Info, "Node started with {} interface(s), transport {}", enabled,
                  transport.config.enable_transport ? "enabled" : "disabled");
  }

  auto [shutdown_tx, shutdown_rx] = node_channel<bool>(1);
  shutdown_signal_ = shutdown_tx;
  auto [dispatch_tx, dispatch_rx] = node_channel<NodeOutput>(DISPATCH_CHANNEL_CAPACITY);
  dispatch_tx_ = dispatch_tx;

  if (!settings_.discover_interfaces) {
    log::message(DRIVER_LOG, log::Level::Info,
                 "discovery: discover_interfaces = no, not collecting interface information announced by other "
                 "transport instances");
  }
  StartedLoopServices discovery;
  if (loop_services_) discovery = loop_services_(*core_, loop_services_settings(configs, context), entries.list);

  mirror_->reopen();

  EventLoopState state;
  state.holder = holder_;
  state.entries = std::move(entries);
  state.channels = EventLoopChannels{.dispatch = std::move(dispatch_rx),
                                     .new_interface = std::move(new_interface_rx),
                                     .reconnected = std::move(reconnected_rx),
                                     .shared_instance_lost = std::move(lost_rx),
                                     .tunnel_synthesis = std::move(tunnel_rx),
                                     .interface_notice = std::move(notice_rx),
                                     .peer_events = std::move(peer_rx),
                                     .shutdown = std::move(shutdown_rx)};
  if (delivery_ && (!delivery_->control->is_open() || !delivery_->data->is_open())) renew_event_channels();
  if (delivery_) {
    state.delivery.emplace(delivery_->control, delivery_->data);
    state.delivery->pending_dropped = delivery_->pending_dropped;
    state.delivery->declined_kinds = delivery_->declined_kinds;
  }
  state.processor = std::move(core_processor_);
  state.mirror = mirror_;
  state.remote_management = remote_management_;
  state.discovery = discovery_ ? discovery_ : std::move(discovery.announce_handler);
  state.discovery_services = std::move(discovery.services);
  state.interface_stats = interface_stats_;
  state.registry = registry_;
  // A zero period would have the loop flush on every wait.
  // A builder's own interval has not passed the configuration's clamp.
  state.flush_interval =
      std::chrono::seconds(std::clamp<std::uint64_t>(settings_.flush_interval_secs, 1, config::MAX_INTERVAL_SECS));
  state.watchdog = settings_.watchdog;
  state.segment_ahead = segment_ahead_;

  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  outgoing_transfers_.open();
  segment_ahead_->open(dispatch_tx);
  event_loop_task_ = outcome->get_future().share();
  asio::co_spawn(io, run_event_loop(std::move(state)), [outcome](std::exception_ptr failure) {
    if (failure) {
      outcome->set_value(processor_failure_text(failure));
    } else {
      outcome->set_value(std::nullopt);
    }
  });
  end_runtime();
  runtime_ = std::move(runtime);
  runtime_thread_ = std::move(built->thread);
  runtime_thread_ended_ = std::move(built->ended);
  return {};
}

LoopServicesSettings VarimeshNode::loop_services_settings(const std::vector<config::InterfaceConfig>& configs,
                                                          const ServicesContext& services) {
  LoopServicesSettings discovery;
  discovery.interface_configs = configs;
  discovery.network_identity = settings_.network_identity;
  discovery.discovery_job_interval_secs = settings_.discovery_job_interval_secs;
  discovery.autoconnect_limit = settings_.autoconnect_discovered_interfaces;
  discovery.discover_interfaces = settings_.discover_interfaces;
  discovery.storage_dir = node_storage_path();
  discovery.build_context = interface_build_context(services);
  discovery.build_context.storage_dir = discovery.storage_dir;
  discovery.build_context.corrupt_every = settings_.corrupt_every;
  {
    auto core = lock_or_recover(*core_);
    discovery.build_context.transport_identity_hash = core->transport.transport_id;
    discovery.build_context.announce_rate_defaults = core->transport.config.enable_transport;
  }
  return discovery;
}

// A stop ends the application's event streams, so that a reader waiting on
// them sees the end; a new run delivers on fresh ones. What the old ones
// still hold moves over, in order, while the handle has their readers.
void VarimeshNode::renew_event_channels() {
  auto [control, control_rx] = node_channel<NodeEvent>(settings_.control_channel_capacity);
  auto [data, data_rx] = node_channel<NodeEvent>(settings_.data_channel_capacity);
  auto carry = [](QueueReceiver<NodeEvent>& from, BoundedQueue<NodeEvent>& to) {
    if (!from) return;
    while (auto e = from.try_receive()) to.try_send(std::move(*e));
  };
  carry(control_rx_, *control);
  carry(data_rx_, *data);
  control_rx_ = std::move(control_rx);
  data_rx_ = std::move(data_rx);
  auto dropped = delivery_->pending_dropped;
  auto declined = delivery_->declined_kinds;
  delivery_.emplace(std::move(control), std::move(data));
  delivery_->pending_dropped = std::move(dropped);
  delivery_->declined_kinds = std::move(declined);
}

bool VarimeshNode::save_storage() {
  if (!holder_->persistence) return true;
  // The flush's own steps: only the snapshot and the clearing hold the
  // core; the writing and syncing, which a slow disk can stretch over
  // hundreds of milliseconds, leave it to whoever still calls in.
  return storage::flush_storage_now([this](const storage::StorageStep& step) {
    auto core = lock_or_recover(*core_);
    step(*holder_->persistence, core->transport.storage);
  });
}

std::expected<void, RuntimeError> VarimeshNode::stop_node() {
  outgoing_transfers_.close();
  // Before the loop ends: the worker may wait for the core lock, and what it
  // would build has no one to send it.
  segment_ahead_->close();
  if (auto signal = std::exchange(shutdown_signal_, nullptr)) {
    signal->try_send(true);
    signal->finish();
  }
  std::optional<std::string> failure;
  if (auto task = std::exchange(event_loop_task_, {}); task.valid()) {
    try {
      failure = task.get();
    } catch (const std::future_error& e) {
      failure = e.what();
    }
  }
  // The loop delivers nothing more: the application's receiver drains what
  // is queued and then sees the end.
  if (delivery_) {
    delivery_->control->finish();
    delivery_->data->finish();
  }
  // Nothing calls into the core any more: the counts its thinned lines
  // still hold are told now, or never.
  lock_or_recover(*core_)->transport.tell_every_held_line();
  // Saved after a loop failure too: up to a flush interval of learned state
  // would otherwise be lost. A core left poisoned by the failure is taken
  // over by lock_or_recover.
  const bool saved = save_storage();
  traffic_counter_.stop();
  end_runtime();
  if (failure) return std::unexpected(RuntimeError::task("runner panicked: " + *failure));
  // The table that failed has been logged with its reason.
  if (!saved) return std::unexpected(RuntimeError::storage("the final save of the storage tables failed"));
  log::message(DRIVER_LOG, log::Level::Info, "VarimeshNode stopped");
  return {};
}

}  // namespace quonet_std::driver
