/*
 * Connects the discovery services to the event loop. Setup builds one shared LoopDiscovery, and
 * its announce handler stores records that the discovery job later lists from the same storage
 * directory. A job weighs those records against the interfaces that are online and may ask for
 * bootstrap-only interfaces to be attached again. That build runs on a worker thread, which works
 * on copies and posts its results back, so the state in LoopDiscovery needs no lock of its own.
 * The virtual methods are thin adapters over the free functions.
 */
#include "quonet_std/assembly/loop_discovery.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "quonet_core/log.h"
#include "quonet_std/thread.h"

namespace quonet_std::assembly {

namespace {

namespace log = quonet_core::log;

// Copies the shared pointer under the table lock and reads the flag after releasing it, so the
// block stays alive even if its table entry is erased in between. An unknown id and a null block
// both count as offline.
bool loop_discovery_online(InterfaceStatsTable& stats, driver::InterfaceId id) {
  std::shared_ptr<InterfaceStats> block;
  {
    auto table = lock_or_recover(stats);
    auto it = table->find(id);
    if (it == table->end()) return false;
    block = it->second;
  }
  return block && block->online.load(std::memory_order_acquire) != 0;
}

// The built results of one re-attach, in bootstrap-record order; records
// that had something attached when the worker started have none.
using ReattachBuilds = std::vector<std::optional<driver::BuildResult>>;

// Back on the node thread: each build's entries go to the loop and the ids
// handed over are recorded as attached.
void finish_reattach(LoopDiscovery& discovery, ReattachBuilds builds) {
  discovery.reattach_in_flight = false;
  for (std::size_t i = 0; i < builds.size() && i < discovery.bootstrap.size(); ++i) {
    if (!builds[i]) continue;
    services::BootstrapInterface& record = discovery.bootstrap[i];
    driver::BuildResult& built = *builds[i];
    // The interface is already built, so the callback ignores the id and configuration it is
    // offered and moves out the stored result; a second call would get a moved-from value. The ids
    // that come back replace record.attached, and an empty list leaves the record open to another
    // attempt.
    record.attached = services::reattach_bootstrap_interface(
        record, [&built](std::uint64_t, const config::InterfaceConfig&) { return std::move(built); },
        discovery.build_context.new_interface_tx);
  }
}

// Copies what the worker needs, since the worker must not read discovery's fields. With three
// records of which record 1 is still attached, jobs holds positions 0 and 2, count is 3, and
// builds[1] stays empty, so finish_reattach skips that record.
void start_reattach(const std::shared_ptr<LoopDiscovery>& discovery, const asio::any_io_executor& loop_executor) {
  struct Job {
    std::size_t position;
    config::InterfaceConfig config;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < discovery->bootstrap.size(); ++i) {
    if (discovery->bootstrap[i].attached.empty()) jobs.push_back({i, discovery->bootstrap[i].config});
  }
  if (jobs.empty()) return;
  // Raised before the thread exists, because the posted completion is what lowers it. A failed
  // spawn posts nothing, so that path lowers it itself.
  discovery->reattach_in_flight = true;
  const std::size_t count = discovery->bootstrap.size();
  std::weak_ptr<LoopDiscovery> weak = discovery;
  driver::InterfaceBuildContext context = discovery->build_context;
  asio::any_io_executor executor = loop_executor;
  auto body = [weak, context = std::move(context), executor, jobs = std::move(jobs), count]() {
    ReattachBuilds builds(count);
    for (const Job& job : jobs) {
      // A fresh id: a notice still on its way for the interface torn down
      // must not reach its successor.
      const std::uint64_t id = context.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
      builds[job.position] = driver::build_interface(id, job.config, context);
    }
    // A loop that has gone takes nothing more; the entries close with it.
    if (weak.expired()) return;
    // The weak pointer is locked again on the loop's executor because the discovery state can go
    // between the check above and the run of this handler. Once locked, it stays alive until
    // finish_reattach returns.
    asio::post(executor, [weak, builds = std::move(builds)]() mutable {
      if (auto live = weak.lock()) finish_reattach(*live, std::move(builds));
    });
  };
  if (const std::error_code failed = spawn_detached_thread("varimesh-attach", body)) {
    discovery->reattach_in_flight = false;
    log::messagef(LOOP_DISCOVERY_LOG, log::Level::Warn,
                  "could not re-attach bootstrap-only interfaces: no worker thread: {}", failed.message());
  }
}

}  // namespace

std::shared_ptr<LoopDiscovery> setup_interface_discovery(driver::SharedCore& core, LoopDiscoverySettings settings,
                                                         const std::vector<driver::InterfaceEntry>& live,
                                                         quonet_core::RandomSource& random) {
  auto discovery = std::make_shared<LoopDiscovery>();
  discovery->storage_dir = settings.storage_dir;
  discovery->build_context = settings.build_context;

  services::DiscoveryAdvertisingSettings advertising{
      .interface_configs = settings.interface_configs,
      .network_identity = settings.network_identity,
      .discovery_job_interval_secs = settings.discovery_job_interval_secs,
      .stamp_policy = settings.stamp_policy,
  };
  discovery->advertiser = services::start_discovery_advertising(core, advertising, random);

  if (settings.discover_interfaces) {
    discovery->receiver = std::make_shared<services::DiscoveryReceiver>();
    discovery->receiver->storage_dir = settings.storage_dir;
    discovery->receiver->network_identity = settings.network_identity;
    // Nested under record keeping because the job works from stored records. A limit of zero or
    // less leaves the state absent, which turns the whole discovery job off.
    if (settings.autoconnect_limit > 0) {
      discovery->autoconnect.emplace();
      discovery->autoconnect->limit = static_cast<std::size_t>(settings.autoconnect_limit);
    }
  }

  for (std::size_t position = 0; position < settings.interface_configs.size(); ++position) {
    const config::InterfaceConfig& c = settings.interface_configs[position];
    if (!c.enabled || !c.bootstrap_only) continue;
    // A configured interface is built with its list position as its id, so the entry for position
    // 2 has id 2. Skipped configurations still count, which is why the test uses the index and not
    // a running counter.
    const bool has_entry = std::any_of(
        live.begin(), live.end(), [position](const driver::InterfaceEntry& e) { return e.interface_id == position; });
    if (!has_entry) {
      log::messagef(LOOP_DISCOVERY_LOG, log::Level::Warn,
                    "interface '{}': bootstrap_only is not acted on for a {} -- the type registers no interface of "
                    "its own to detach",
                    c.name, c.type);
      continue;
    }
    // The record starts out attached under its position. A re-attach replaces that with fresh ids,
    // so a live id must be looked up in attached.
    discovery->bootstrap.push_back(services::BootstrapInterface{c.name, c, position, {position}});
  }

  // Bootstrap records alone keep the object: no discovery job runs then, but bootstrap_config_for
  // still has answers to give.
  if (!discovery->advertiser && !discovery->receiver && discovery->bootstrap.empty()) return nullptr;
  return discovery;
}

driver::DiscoveryHandler discovery_announce_handler(const std::shared_ptr<LoopDiscovery>& discovery) {
  if (!discovery || !discovery->receiver) return {};
  std::shared_ptr<services::DiscoveryReceiver> receiver = discovery->receiver;
  return [receiver](driver::SharedCore& core, const quonet_core::node::event::AnnounceReceived& announce,
                    const quonet_core::transport::IfacTable& ifac) {
    services::handle_discovery_announce(*receiver, core, announce, ifac, services::now_secs_f64());
  };
}

std::vector<services::AutoconnectTeardown> run_discovery_job(const std::shared_ptr<LoopDiscovery>& discovery,
                                                             driver::SharedCore& core,
                                                             const quonet_core::transport::IfacTable& ifac,
                                                             InterfaceStatsTable& stats,
                                                             const asio::any_io_executor& loop_executor) {
  if (!discovery || !discovery->autoconnect) return {};
  LoopDiscovery& d = *discovery;
  const double now = services::now_secs_f64();
  const std::vector<services::DiscoveredInterface> records = services::list_discovered_interfaces(d.storage_dir, now);

  // Set when at least one id in the IFAC table is missing from auto_ids. With table ids 3 and 70
  // and auto_ids holding 70, id 3 sets it; with 70 alone it stays false.
  bool other_ifac = false;
  for (const auto& [id, settings] : ifac) {
    if (!d.auto_ids.contains(id)) {
      other_ifac = true;
      break;
    }
  }
  const bool transport_enabled = lock_or_recover(core)->transport.config.enable_transport;

  services::AutoconnectContext context;
  context.is_online = [&stats](driver::InterfaceId id) { return loop_discovery_online(stats, id); };
  context.next_interface_id = d.build_context.next_interface_id;
  context.executor = d.build_context.executor;
  context.factory = d.build_context.factory;
  context.new_interface_tx = d.build_context.new_interface_tx;
  context.reconnected_tx = d.build_context.reconnected_tx;
  context.tunnel_notice_tx = d.build_context.interface_notice_tx;
  context.socket_hook = d.build_context.socket_hook;
  context.hearing_ifac = d.receiver ? &d.receiver->hearing_ifac : nullptr;
  context.refusal_logged = &d.refusal_logged;
  context.auto_ids = &d.auto_ids;
  context.other_ifac = other_ifac;
  context.transport_enabled = transport_enabled;

  services::DiscoveryJobResult result = services::autoconnect_job(*d.autoconnect, d.bootstrap, records, context, now);
  // While a build is under way the records still have empty attached lists, so a later job could
  // ask again; the flag keeps the same interfaces from being built twice.
  if (result.reattach_bootstrap && !d.reattach_in_flight) start_reattach(discovery, loop_executor);
  return std::move(result.teardowns);
}

// The result points into discovery.bootstrap, so it must not outlive discovery or a change to that
// vector. An id attached to no record gives null.
const config::InterfaceConfig* bootstrap_config_for(const LoopDiscovery& discovery, driver::InterfaceId id) {
  for (const services::BootstrapInterface& b : discovery.bootstrap) {
    if (std::find(b.attached.begin(), b.attached.end(), id) != b.attached.end()) return &b.config;
  }
  return nullptr;
}

void forget_autoconnect_interface(LoopDiscovery& discovery, driver::InterfaceId id) {
  if (!discovery.autoconnect) return;
  std::erase_if(discovery.autoconnect->entries, [id](const services::AutoconnectEntry& e) { return e.id == id; });
}

bool LoopDiscovery::runs_discovery_job() const { return autoconnect.has_value(); }

std::optional<std::chrono::seconds> LoopDiscovery::advertise_period() const {
  if (!advertiser) return std::nullopt;
  return std::chrono::seconds(advertiser->check_period_secs);
}

// shared_from_this needs an object owned by a shared_ptr, as setup_interface_discovery creates it,
// and throws std::bad_weak_ptr otherwise. A re-attach takes its weak reference from that pointer.
// The assembly prefix picks the free function, which this member's name hides.
std::vector<driver::InterfaceTeardown> LoopDiscovery::run_discovery_job(driver::SharedCore& core,
                                                                        const quonet_core::transport::IfacTable& ifac,
                                                                        InterfaceStatsTable& stats,
                                                                        const asio::any_io_executor& loop_executor) {
  return assembly::run_discovery_job(shared_from_this(), core, ifac, stats, loop_executor);
}

std::optional<driver::NodeOutput> LoopDiscovery::advertise_tick(driver::SharedCore& core,
                                                                std::chrono::steady_clock::time_point now) {
  if (!advertiser) return std::nullopt;
  return services::discovery_advertise_tick(*advertiser, core, now);
}

const config::InterfaceConfig* LoopDiscovery::bootstrap_config_for(driver::InterfaceId id) const {
  return assembly::bootstrap_config_for(*this, id);
}

void LoopDiscovery::forget_interface(driver::InterfaceId id) { forget_autoconnect_interface(*this, id); }

driver::StartedLoopServices start_loop_discovery(driver::SharedCore& core, driver::LoopServicesSettings settings,
                                                 const std::vector<driver::InterfaceEntry>& live) {
  LoopDiscoverySettings discovery;
  static_cast<driver::LoopServicesSettings&>(discovery) = std::move(settings);
  std::shared_ptr<LoopDiscovery> started =
      setup_interface_discovery(core, std::move(discovery), live, quonet_core::system_random());
  // Made before started is moved into the result. A null started gives an empty handler, so the
  // node gets neither services nor handler.
  driver::DiscoveryHandler handler = discovery_announce_handler(started);
  return {std::move(started), std::move(handler)};
}

}  // namespace quonet_std::assembly
