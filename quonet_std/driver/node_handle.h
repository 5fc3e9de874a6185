#pragma once
// The handle through which a program runs one node: the core behind its
// mutex, the node runtime (one worker thread, "varimesh-node"), the event
// loop task on it, the senders of the loop's channels and the registries
// other threads read. A handle is created stopped; start_driver starts it,
// stop_node stops it, saves the storage tables and returns once the node
// thread has ended. Dropping a running handle stops the loop within about
// 400 ms and saves nothing; it waits for the thread within that bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/link_id.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/event_loop.h"
#include "quonet_std/driver/event_receiver.h"
#include "quonet_std/driver/service_threads.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/radio/radio_params.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::driver {

inline constexpr std::chrono::milliseconds DROP_WAIT_BOUND{400};
// How long a stop lets interface tasks say their last word to their devices
// (the goodbye a radio is sent) before the runtime stops.
inline constexpr std::chrono::milliseconds FAREWELL_BOUND{1000};

struct InterfaceBuildContext;

// A VNode modem reached through a byte stream the embedding program hands
// over (one end of a socket pair, say) rather than through a serial device:
// the first start makes it, after the configured interfaces, a VNode
// interface named "vnode_channel_<id>". The connector is called once per
// attempt, as a device would be opened.
struct ChannelRadioPort {
  radio::RadioParams radio;
  interfaces::vnode::VNodePortConnector connect;
};

struct NodeHandleSettings {
  // The configured interfaces in configuration order, enabled or not.
  std::vector<config::InterfaceConfig> interface_configs;
  std::optional<std::filesystem::path> storage_path;
  std::filesystem::path config_dir;
  bool discover_interfaces = false;
  // Interface discovery: the identity discovery announces are made with and
  // encrypted for, the self-advertise check period and the autoconnect limit.
  std::optional<quonet_core::Identity> network_identity;
  std::uint64_t discovery_job_interval_secs = 60;
  std::uint64_t autoconnect_discovered_interfaces = 0;
  bool create_event_channels = true;
  std::size_t control_channel_capacity = 64;
  std::size_t data_channel_capacity = 256;
  std::uint64_t flush_interval_secs = 3600;
  // The core-stall watchdog of the event loop.
  bool watchdog = true;
  // The instance this node serves to local programs (share_instance), and
  // the one a client node is attached to (connect_to_shared_instance).
  std::optional<std::string> shared_instance;
  std::optional<std::string> attached_instance;
  // The least time between two overflow reports of the event receiver.
  std::chrono::steady_clock::duration overflow_report_interval = DEFAULT_OVERFLOW_REPORT_INTERVAL;
  // Handed to every interface that opens outgoing TCP connections; empty
  // unless the embedding program gave one.
  interfaces::SocketHook socket_hook{};
  // Fault injection of the TCP interfaces (see InterfaceBuildContext).
  std::optional<std::uint64_t> corrupt_every{};
  // Built by the first start only.
  std::vector<ChannelRadioPort> channel_radio_ports{};
  // The embedding program's own object, kept for as long as the node.
  std::shared_ptr<void> shared_hook{};
};

// Waits until every node runtime thread of the process, stopped or dropped,
// has let go of its node and its OpenSSL state: a program calls it after
// its last node is gone and before it ends. False when the bound passed.
bool wait_for_node_threads(std::chrono::milliseconds bound);

// What the runtime services get to build and register the interfaces.
struct ServicesContext {
  // The node runtime: interface tasks run here.
  asio::any_io_executor executor;
  // Where interface queues are made, so that either end may outlive this
  // run of the runtime (queue_context.h).
  asio::any_io_executor queue_executor;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  std::shared_ptr<BoundedQueue<InterfaceEntry>> new_interface;
  std::shared_ptr<BoundedQueue<InterfaceId>> reconnected;
  std::shared_ptr<BoundedQueue<InterfaceId>> shared_instance_lost;
  std::shared_ptr<BoundedQueue<InterfaceId>> tunnel_synthesis;
  std::shared_ptr<BoundedQueue<PeerEvent>> peer_events;
  const std::vector<config::InterfaceConfig>* interface_configs = nullptr;
  std::shared_ptr<InterfaceRegistry> registry;
  interfaces::SocketHook socket_hook{};
  std::optional<std::uint64_t> corrupt_every{};
  // The lines the node's interfaces share (InterfaceBuildContext).
  std::shared_ptr<SharedThinnedLines> shared_lines = std::make_shared<SharedThinnedLines>();
  // Taken by the first start; empty on every later one.
  std::vector<ChannelRadioPort> channel_radio_ports{};
};

// Builds the live interfaces of one start, in creation order.
using RuntimeServices = std::function<std::expected<std::vector<InterfaceEntry>, RuntimeError>(ServicesContext&)>;

// How many resources the application has offered on each link while the
// node ran. Closed when the node stops: an offer that races the stop notes
// nothing, and the counts stay readable.
class OutgoingTransfers {
 public:
  void note(const quonet_core::link::LinkId& link_id);
  std::uint64_t count(const quonet_core::link::LinkId& link_id) const;
  void open();
  void close();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::map<quonet_core::link::LinkId, std::uint64_t> counts_;
};

class VarimeshNode {
 public:
  VarimeshNode(std::shared_ptr<NodeCoreHolder> holder, NodeHandleSettings settings);
  ~VarimeshNode();
  VarimeshNode(const VarimeshNode&) = delete;
  VarimeshNode& operator=(const VarimeshNode&) = delete;

  std::expected<void, RuntimeError> start_driver();
  std::expected<void, RuntimeError> stop_node();
  bool running() const { return event_loop_task_.valid(); }

  quonet_core::Hash16 transport_identity_hash();
  // One read or call each, under the core lock.
  std::size_t path_count();
  bool transport_enabled();
  void register_destination(quonet_core::Destination destination);
  std::filesystem::path node_storage_path() const;

  // Hands one output batch made by the application to the event loop.
  // Refused (Closed) while the node has never been started.
  TrySend send_output(NodeOutput batch);
  // Tells the event loop that an interface has gone.
  TrySend notify_interface_gone(InterfaceId id);
  TrySend send_peer_event(PeerEvent event);
  // The interface servers' way in: a new live interface.
  TrySend send_new_interface(InterfaceEntry entry);

  // Installed before start; the next start moves it into the event loop.
  void install_core_processor(ProcessorSlot processor) { core_processor_ = std::move(processor); }
  // Builds the node's interfaces at start: the configured ones, or an
  // attached client's one interface to its daemon.
  void set_runtime_services(RuntimeServices services) { services_ = std::move(services); }
  void set_remote_management_handler(RemoteManagementHandler handler) { remote_management_ = std::move(handler); }
  void set_discovery_handler(DiscoveryHandler handler) { discovery_ = std::move(handler); }
  // Started on every start with the interfaces the node started with:
  // interface discovery as the event loop runs it (assembly/loop_discovery.h).
  void set_loop_services(LoopServicesStarter starter) { loop_services_ = std::move(starter); }

  // The application's ends of the event channels (empty without them).
  QueueReceiver<NodeEvent>& control_events() { return control_rx_; }
  QueueReceiver<NodeEvent>& data_events() { return data_rx_; }
  // Both channels as one receiver for a client program; the first call
  // takes them, every later one gets none.
  std::optional<EventReceiver> take_event_receiver();

  // The daemon instance this node is attached to, if any.
  const std::optional<std::string>& attached_instance() const { return settings_.attached_instance; }
  // The sending end of the dispatch channel of the current run (closed while
  // the node is not running): client operations wait on it for room.
  std::shared_ptr<BoundedQueue<NodeOutput>> dispatch_sender() const { return dispatch_tx_; }

  const std::shared_ptr<SharedCore>& core() const { return core_; }
  OutgoingTransfers& outgoing_transfers() { return outgoing_transfers_; }
  SegmentAhead& segment_ahead() { return *segment_ahead_; }
  const std::shared_ptr<NodeCoreHolder>& holder() const { return holder_; }
  const std::shared_ptr<InterfaceStatsTable>& interface_stats() const { return interface_stats_; }
  const std::shared_ptr<InterfaceRegistry>& interface_registry() const { return registry_; }
  // The node's socket hook, for whatever opens connections while it runs.
  const interfaces::SocketHook& socket_hook() const { return settings_.socket_hook; }
  const std::shared_ptr<void>& shared_hook() const { return settings_.shared_hook; }
  const std::shared_ptr<CompletionMirror>& completion_mirror() const { return mirror_; }
  // The executor of the node runtime while the node runs.
  std::optional<asio::any_io_executor> node_executor() const;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id() const { return next_interface_id_; }

  struct Runtime;

 private:
  // False when a table that was due could not be written.
  bool save_storage();
  // Shuts the runtime down and joins its thread; with a bound, a thread
  // still busy then is let go.
  void end_runtime(std::optional<std::chrono::steady_clock::time_point> bound = std::nullopt);
  LoopServicesSettings loop_services_settings(const std::vector<config::InterfaceConfig>& configs,
                                              const ServicesContext& services);
  void renew_event_channels();

  std::shared_ptr<NodeCoreHolder> holder_;
  std::shared_ptr<SharedCore> core_;
  NodeHandleSettings settings_;
  std::shared_ptr<InterfaceStatsTable> interface_stats_;
  // Samples `interface_stats_` once a second while the node runs.
  StopHandle traffic_counter_;
  std::shared_ptr<InterfaceRegistry> registry_;
  std::shared_ptr<CompletionMirror> mirror_;
  std::optional<EventDelivery> delivery_;
  QueueReceiver<NodeEvent> control_rx_;
  QueueReceiver<NodeEvent> data_rx_;
  ProcessorSlot core_processor_;
  RuntimeServices services_;
  RemoteManagementHandler remote_management_;
  DiscoveryHandler discovery_;
  LoopServicesStarter loop_services_;

  std::shared_ptr<Runtime> runtime_;
  std::thread runtime_thread_;
  std::shared_future<void> runtime_thread_ended_;
  // Present while running; yields the loop's failure text when it failed.
  std::shared_future<std::optional<std::string>> event_loop_task_;
  std::shared_ptr<BoundedQueue<bool>> shutdown_signal_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id_;
  std::shared_ptr<BoundedQueue<NodeOutput>> dispatch_tx_;
  std::shared_ptr<BoundedQueue<InterfaceEntry>> new_interface_tx_;
  std::shared_ptr<BoundedQueue<InterfaceId>> reconnected_tx_;
  std::shared_ptr<BoundedQueue<InterfaceId>> tunnel_synthesis_tx_;
  std::shared_ptr<BoundedQueue<InterfaceId>> interface_notice_tx_;
  std::shared_ptr<BoundedQueue<PeerEvent>> peer_event_tx_;
  OutgoingTransfers outgoing_transfers_;
  std::shared_ptr<SegmentAhead> segment_ahead_;
};

}  // namespace quonet_std::driver
