/*
 * Runs the relay self-test in this process, from the mode text to the worst verdict. run_selftest
 * checks the options, resolves and probes the relays, then builds a Session with a temporary
 * directory, a node and a registered destination for each client. run_on_runtime drives run_phases
 * on a small thread pool, where the two clients announce, discover each other and run the chosen
 * phase groups. RunState carries the results between the phases and only borrows the nodes;
 * Session owns them and must outlive each use of those pointers. Errors travel as text in
 * std::expected, apart from a Fail verdict, which is a normal result.
 */
#include "quonet_cli/selftest/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quonet_cli/selftest/link_phases.h"
#include "quonet_cli/selftest/link_profile.h"
#include "quonet_cli/selftest/ratchet_phase.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_cli/tools/tool_helpers.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/saturating.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/net/address_lookup.h"

namespace quonet_cli::selftest {

namespace {

using asio::ip::tcp;

// Uses Asio's stream form, which puts an IPv6 host in brackets: ::1 with port 4242 prints as
// [::1]:4242, the same shape that numeric_endpoint reads.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Reads a literal address without asking a resolver. Empty covers both a host name and malformed
// text; resolve_relay then sorts out which of the two it was.
std::optional<tcp::endpoint> numeric_endpoint(std::string_view target) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:4242"
  // splits into "[::1]" and "4242", and the brackets are then cut to leave "::1".
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const auto port = tools::parse_port_digits(target.substr(colon + 1));
  if (!port) return std::nullopt;
  asio::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  // Without brackets only IPv4 is accepted here, so a bare "::1:4242" yields nothing and is left
  // to resolve_relay.
  const auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

void print(std::string_view text) { tools::write_stdout(text); }

}  // namespace

// Matches the whole word, case included. Each mode sets a single flag, except "all", which sets
// two.
std::expected<Modes, std::string> parse_mode(std::string_view mode) {
  Modes modes;
  // Despite its name, "all" covers the link and packet phases only; the ratchet and bulk modes run
  // just when asked for by name.
  if (mode == "all") {
    modes.link_phase = modes.packet_phase = true;
  } else if (mode == "link") {
    modes.link_phase = true;
  } else if (mode == "packet") {
    modes.packet_phase = true;
  } else if (mode == "ratchet-basic") {
    modes.ratchet_basic = true;
  } else if (mode == "ratchet-enforced") {
    modes.ratchet_enforced = true;
  } else if (mode == "bulk-transfer") {
    modes.bulk_transfer = true;
  } else if (mode == "ratchet-rotation") {
    modes.ratchet_rotation = true;
  } else {
    return std::unexpected(fmt::format(
        "invalid --mode '{}': expected all, link, packet, ratchet-basic, ratchet-enforced, bulk-transfer, or "
        "ratchet-rotation",
        mode));
  }
  return modes;
}

std::expected<tcp::endpoint, std::string> resolve_relay(const std::string& target) {
  if (auto numeric = numeric_endpoint(target)) return *numeric;
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("cannot resolve '{}': invalid socket address", target));
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  // The port is checked before the lookup, so a bad one is reported as such without blocking on
  // the resolver.
  if (!tools::parse_port_digits(port)) return std::unexpected(fmt::format("cannot resolve '{}': invalid port value", target));
  // A bracketed host names an IPv6 address the resolver takes without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto found = quonet_std::lookup_endpoints<tcp>(host, port, SOCK_STREAM, IPPROTO_TCP);
  if (!found) return std::unexpected(fmt::format("cannot resolve '{}': {}", target, found.error().message()));
  if (found->empty()) return std::unexpected(fmt::format("no addresses found for '{}'", target));
  return found->front();
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;

// The probe's timeout message spells out "10s" as text, so a change here needs the same change
// there.
constexpr auto PROBE_LIMIT = 10s;
constexpr auto NODE_RELEASE_BOUND = 5000ms;
// A discovered path is noticed at most about this long after its notification fires.
constexpr auto DISCOVERY_POLL = 50ms;

// Opens a TCP connection to the relay and closes it at once.
std::expected<void, std::string> probe_relay(const tcp::endpoint& relay) {
  // A context of its own lets the connect run to its end on the calling thread, before any node or
  // worker thread exists.
  asio::io_context io;
  tcp::socket socket(io);
  std::optional<asio::error_code> result;
  socket.async_connect(relay, [&](const asio::error_code& ec) { result = ec; });
  // Returns as soon as the connect handler has run, or after the limit. An unset result therefore
  // means a timeout, while a set one carries the outcome of the connect.
  io.run_for(PROBE_LIMIT);
  if (!result) return std::unexpected(fmt::format("TCP connect timeout (10s) to {}", endpoint_text(relay)));
  if (*result) return std::unexpected(fmt::format("cannot connect to {}: {}", endpoint_text(relay), result->message()));
  asio::error_code ignored;
  socket.close(ignored);
  return {};
}

// A private directory named ".tmp" and six random letters and digits in the
// system's temporary directory, removed with everything in it when the run
// ends.
class TempDir {
 public:
  static std::expected<TempDir, std::string> create() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and that
    // string holds the real name afterwards.
    std::string pattern = (base / ".tmpXXXXXX").string();
    // mkdtemp makes it 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return TempDir(pattern);
  }
  // Empties the source's path, which marks it as owning nothing. Without that, the moved-from
  // object's destructor would delete the directory the new owner is still using.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// One side of the test. The event receiver stays here only from the moment run_phases takes it
// from the node until it is moved into that side's event task.
struct Client {
  std::unique_ptr<drv::VarimeshNode> node;
  quonet_core::Hash16 destination{};
  std::optional<drv::EventReceiver> events;
};

// Everything the run owns, let go of in the order that leaves nothing
// behind: the event receivers, the nodes (stopped if still running), the
// node threads, and then the directories the nodes wrote into.
struct Session {
  // Declared before the clients so that they are destroyed after them: members go in reverse
  // order, and a directory must not vanish under a live node.
  std::optional<TempDir> dir_a;
  std::optional<TempDir> dir_b;
  Client a;
  Client b;

  // Stops A, then B; the first failure's text.
  std::optional<std::string> stop_nodes() {
    std::optional<std::string> failure;
    for (Client* client : {&a, &b}) {
      // Skipping absent and stopped nodes lets this be called again on each way out: by
      // run_phases, by run_on_runtime and by the destructor, also when setup ended before B had a
      // node.
      if (!client->node || !client->node->running()) continue;
      auto stopped = client->node->stop_node();
      if (!stopped && !failure) failure = stopped.error().text();
    }
    return failure;
  }

  ~Session() {
    a.events.reset();
    b.events.reset();
    stop_nodes();
    a.node.reset();
    b.node.reset();
    // Runs in the destructor's body, thus before the directories are removed, and gives the node
    // threads up to five seconds to finish.
    drv::wait_for_node_threads(NODE_RELEASE_BOUND);
  }
};

constexpr std::uint64_t ROTATION_RATCHET_INTERVAL_MS = 5000;
// Ratchets are never rotated more often than once a second.
constexpr std::uint64_t MIN_RATCHET_INTERVAL_MS = 1000;

void set_ratchet_interval(quonet_core::Destination& destination, std::uint64_t interval_ms) {
  destination.ratchet_interval_ms = std::max(interval_ms, MIN_RATCHET_INTERVAL_MS);
}

// Builds two Identity objects around one private key, because one is moved into the node and the
// other into the destination it registers.
std::expected<std::pair<quonet_core::Identity, quonet_core::Identity>, std::string> identity_pair() {
  quonet_core::Identity transport = quonet_core::generate_identity(quonet_core::system_random());
  auto key = quonet_core::get_private_key(transport);
  if (!key) return std::unexpected(std::string(quonet_core::display_text(key.error())));
  auto owner = quonet_core::identity_from_private_key(*key);
  // Wipes the raw key bytes before the result is checked, so that the failing path leaves no copy
  // in this buffer either.
  OPENSSL_cleanse(key->data(), key->size());
  if (!owner) return std::unexpected(std::string(quonet_core::display_text(owner.error())));
  return std::pair{std::move(transport), std::move(*owner)};
}

// Builds and starts a node with a single TCP client interface to the relay. The node is handed
// over only once its driver has started; on failure it is destroyed here and the caller gets the
// text.
std::expected<std::unique_ptr<drv::VarimeshNode>, std::string> start_client_node(
    const std::filesystem::path& dir, quonet_core::Identity identity, const tcp::endpoint& relay,
    std::optional<std::uint64_t> corrupt_every) {
  drv::NodeBuilder builder;
  assembly::with_storage_path(builder, dir);
  assembly::with_identity(builder, std::move(identity));
  assembly::tcp_client_interface_config(builder, relay);
  // Sets the corruption rate while the node is being built; run_selftest holds injection off until
  // discovery is over, and run_phases then switches it on.
  builder.pass_through.corrupt_every = corrupt_every;
  auto node = assembly::build_node(std::move(builder));
  if (!node) return std::unexpected(node.error().text());
  if (auto started = (*node)->start_driver(); !started) return std::unexpected(started.error().text());
  return std::move(*node);
}

// The client's destination "selftest.<aspect>", registered with its node.
std::expected<quonet_core::Hash16, std::string> register_client_destination(drv::VarimeshNode& node,
                                                                            quonet_core::Identity owner,
                                                                            const std::string& aspect,
                                                                            const Modes& modes,
                                                                            std::string_view ratchet_label) {
  auto made = quonet_core::create_destination(std::move(owner), quonet_core::Direction::In,
                                              quonet_core::DestinationType::Single, "selftest", {aspect});
  if (!made) return std::unexpected(fmt::format("destination error: {}", quonet_core::display_text(made.error())));
  quonet_core::Destination destination = std::move(*made);
  // All four ratchet modes, bulk transfer included, need a first ratchet before the destination is
  // registered; enforcement and the shorter interval are extras of a single mode each.
  if (modes.ratchet_mode()) {
    if (auto ratcheted = quonet_core::rotate_ratchet(destination, quonet_core::system_random(), 0); !ratcheted) {
      return std::unexpected(fmt::format("{}: {}", ratchet_label, quonet_core::display_text(ratcheted.error())));
    }
    if (modes.ratchet_enforced) destination.ratchets_enforced = true;
    if (modes.ratchet_rotation) set_ratchet_interval(destination, ROTATION_RATCHET_INTERVAL_MS);
  }
  // Copied out first, since the destination is moved into the node on the next line and the caller
  // still needs its hash.
  const quonet_core::Hash16 hash = destination.destination_hash;
  quonet_std::lock_or_recover(*node.core())->register_destination(std::move(destination));
  return hash;
}

// The first 8 bytes, which makes 16 hex digits: enough to tell the clients apart in the output.
std::string short_hex(const quonet_core::Hash16& hash) {
  return quonet_core::to_hex(quonet_core::ByteView(hash.data(), 8));
}

// The node and the hash are taken by reference and used across a suspension, so the caller must
// keep both alive until the await ends. The failure text becomes the prefix of the error.
asio::awaitable<std::expected<void, std::string>> announce(drv::VarimeshNode& node, const quonet_core::Hash16& hash,
                                                          std::string_view app_data, std::string_view failure) {
  std::optional<quonet_core::Bytes> data{quonet_core::Bytes(app_data.begin(), app_data.end())};
  auto announced = co_await assembly::announce_destination(node, hash, std::move(data));
  if (!announced) co_return std::unexpected(fmt::format("{}: {}", failure, announced.error().text()));
  co_return std::expected<void, std::string>{};
}

double seconds_since(Instant from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Phase 2: until both clients know a path to the other, announcing both
// again once per re-announce slot, never after the deadline.
asio::awaitable<std::expected<void, std::string>> discover_paths(RunState& run) {
  const Instant t2 = Clock::now();
  const ReannounceSlot slot = price_reannounce_slot(run.link_profile);
  print(fmt::format("[selftest] Phase 2: re-announce slot {}\n", slot.explanation));
  // The timeout comes in seconds and is turned into milliseconds, 60 into 60000. Saturating
  // arithmetic keeps a huge option value from wrapping round to a deadline in the past.
  const Instant deadline = saturating_after(t2, quonet_core::saturating_mul(run.options.discovery_timeout_secs, 1000));
  const auto slot_ms = static_cast<std::uint64_t>(slot.slot.count());
  const double slot_secs = static_cast<double>(slot_ms) / 1000.0;
  std::uint64_t sent = 0;
  // Captures by reference, so the message reports the number of re-announces at the moment of
  // failure.
  auto timeout = [&] {
    return fmt::format("Phase 2 timeout: discovery took >{}s ({} re-announce(s) sent, one per {:.1f}s cap slot)",
                       run.options.discovery_timeout_secs, sent, slot_secs);
  };
  for (;;) {
    if (Clock::now() >= deadline) co_return std::unexpected(timeout());
    // Wake times are counted from the start of the phase, not from the last announce, so delays do
    // not add up. With a 25 s slot and a 60 s timeout the wakes fall at 25, 50 and 60 s: the third
    // would be 75 but is cut to the deadline, and the phase fails after two re-announces.
    const Instant wake = std::min(saturating_after(t2, quonet_core::saturating_mul(slot_ms, sent + 1)), deadline);
    // Polls the fired flags instead of awaiting the notifications, since two of them and a time
    // limit have to be watched together. The flags stay set, so the paths may be learned in either
    // order.
    while (!(run.stats->path_known_a.fired() && run.stats->path_known_b.fired()) && Clock::now() < wake) {
      co_await sleep_until(std::min(wake, Clock::now() + DISCOVERY_POLL));
    }
    // Tested before the deadline, so paths that became known during the last sleep still count as
    // success.
    if (run.stats->path_known_a.fired() && run.stats->path_known_b.fired()) break;
    if (Clock::now() >= deadline) co_return std::unexpected(timeout());
    ++sent;
    if (auto again = co_await announce(*run.node_a, run.dest_a, "selftest-a", "re-announce A"); !again) {
      co_return std::unexpected(std::move(again.error()));
    }
    if (auto again = co_await announce(*run.node_b, run.dest_b, "selftest-b", "re-announce B"); !again) {
      co_return std::unexpected(std::move(again.error()));
    }
    print(fmt::format("[selftest] Phase 2: no mutual discovery after {:.1f}s — announced A and B again (re-announce "
                      "{}, one per {:.1f}s cap slot)\n",
                      seconds_since(t2), sent, slot_secs));
  }
  // Shown as 0 when the node gives no hop count.
  run.hops = assembly::hops_to(*run.node_a, run.dest_b).value_or(0);
  print(fmt::format("[selftest] Phase 2: OK — path found in {:.1f}s ({} hops)\n", seconds_since(t2), run.hops));
  co_return std::expected<void, std::string>{};
}

// Steps 15 onwards: announces, event tasks, discovery, the phase groups and
// the summary.
asio::awaitable<std::expected<Verdict, std::string>> run_phases(RunState& run, Session& session,
                                                                asio::any_io_executor executor) {
  run.started = Clock::now();
  // Its notifications live on the process's long-lived context: the record
  // outlives this runtime.
  run.stats = std::make_shared<SelftestStats>(quonet_std::driver::long_lived_queue_executor());
  run.link_id_a = std::make_shared<LinkIdSlot>();
  // Both receivers are taken before the first announce, so a missing one ends the run before
  // anything is sent.
  session.a.events = session.a.node->take_event_receiver();
  if (!session.a.events) co_return std::unexpected("event rx A");
  session.b.events = session.b.node->take_event_receiver();
  if (!session.b.events) co_return std::unexpected("event rx B");
  if (auto sent = co_await announce(*run.node_a, run.dest_a, "selftest-a", "announce A"); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  if (auto sent = co_await announce(*run.node_b, run.dest_b, "selftest-b", "announce B"); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // Each task on a strand of its own: a receiver is read from one executor.
  asio::co_spawn(asio::make_strand(executor),
                 run_event_task(EventTask{Side::A, run.started, run.dest_b, run.stats, run.link_id_a, print},
                                std::move(*session.a.events)),
                 asio::detached);
  asio::co_spawn(asio::make_strand(executor),
                 run_event_task(EventTask{Side::B, run.started, run.dest_a, run.stats, nullptr, print},
                                std::move(*session.b.events)),
                 asio::detached);
  // The receivers now live in the event tasks; this drops the moved-from shells left in the
  // session.
  session.a.events.reset();
  session.b.events.reset();

  if (auto found = co_await discover_paths(run); !found) co_return std::unexpected(std::move(found.error()));
  // Waits for discovery so that corrupted bytes cannot be the cause of a missing path. From here
  // on the phase groups run over faulty streams.
  if (run.options.corrupt_every) {
    quonet_std::interfaces::tcp::enable_tcp_fault_injection();
    print("[selftest] Fault injection: activated post-Phase-2\n");
  }
  // Set once for the phase groups below, which read it from the run state.
  run.interval_ms = send_interval_ms(run.options.rate);

  // The groups run one after another in a fixed order: link, packet, ratchet. An error from the
  // link or ratchet group ends the run without a summary.
  if (run.modes.link_phase) {
    auto linked = co_await run_link_phases(run);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    // A failed warm-up ends the run at once, without a summary; the
    // directories with the throw-away keys go with the session.
    if (*linked == LinkPhasesEnd::WarmupFailed) {
      session.stop_nodes();
      co_return Verdict::Fail;
    }
  }
  if (run.modes.packet_phase) co_await run_packet_phase(run);
  if (run.modes.ratchet_mode()) {
    if (auto exchanged = co_await run_ratchet_exchange(run); !exchanged) {
      co_return std::unexpected(std::move(exchanged.error()));
    }
  }
  // Printed before the nodes stop, so the results are visible even when stopping fails and turns
  // the return value into an error.
  print_results(run);
  // The event tasks end with their receivers when the nodes stop.
  if (auto failure = session.stop_nodes()) co_return std::unexpected(std::move(*failure));
  co_return worst_verdict(run.verdicts);
}

// Runs the phases on a runtime of the program's own: a few worker threads,
// the runner and each event task on a strand.
std::expected<Verdict, std::string> run_on_runtime(RunState& run, Session& session) {
  asio::io_context io;
  // Keeps the workers inside io.run() while there is nothing queued, which is the case until the
  // coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  // Between two and four threads. hardware_concurrency may return 0 when the count is unknown,
  // which becomes 2; a 16-core machine gets 4.
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  // Spawned with use_future so that the calling thread, which is not a worker, can block on the
  // outcome. The plain executor is passed along for run_phases to make the event tasks' strands
  // from.
  auto done = asio::co_spawn(asio::make_strand(io), run_phases(run, session, io.get_executor()), asio::use_future);
  std::expected<Verdict, std::string> result = std::unexpected(std::string("the self-test runtime failed"));
  try {
    // Rethrows an exception that escaped the coroutine; it is turned into error text here so that
    // the shutdown below still happens.
    result = done.get();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  // The nodes stop before the runtime goes: their receivers end the tasks.
  session.a.events.reset();
  session.b.events.reset();
  session.stop_nodes();
  work.reset();
  // Makes the workers return even if some task is still suspended; otherwise the joins could wait
  // for it. The threads must be joined before io, which they use, is destroyed.
  io.stop();
  for (std::thread& worker : workers) worker.join();
  return result;
}

}  // namespace

// Cheap checks come first, then name resolution, then the probes, so that a bad option or an
// unreachable relay is reported before any key, directory or node is created.
std::expected<Verdict, std::string> run_selftest(const SelftestOptions& options) {
  auto modes = parse_mode(options.mode);
  if (!modes) return std::unexpected(std::move(modes.error()));
  if (options.messages && *options.messages == 0) {
    return std::unexpected("invalid --messages 0: at least one message per direction");
  }
  // Only a notice: the run goes on, and the count has no effect in the other modes.
  if (options.messages && options.mode != "ratchet-basic" && options.mode != "ratchet-enforced") {
    print(fmt::format(
        "[selftest] --messages sizes --mode ratchet-basic and ratchet-enforced only; {} keeps its own counts\n",
        options.mode));
  }
  if (options.targets.empty()) return std::unexpected("at least one target address required");
  auto relay_a = resolve_relay(options.targets[0]);
  if (!relay_a) return std::unexpected(std::move(relay_a.error()));
  // A single target serves both clients. Targets after the second are not looked at.
  auto relay_b = options.targets.size() > 1 ? resolve_relay(options.targets[1]) : relay_a;
  if (!relay_b) return std::unexpected(std::move(relay_b.error()));
  if (*relay_a != *relay_b) {
    print(fmt::format("[selftest] Client A -> {} / Client B -> {} (mode: {})\n", endpoint_text(*relay_a),
                      endpoint_text(*relay_b), options.mode));
  } else {
    print(fmt::format("[selftest] Both clients -> {} (mode: {})\n", endpoint_text(*relay_a), options.mode));
  }
  if (options.corrupt_every) {
    print(fmt::format("[selftest] Fault injection: --corrupt-every {} (deferred until after Phase 2)\n",
                      *options.corrupt_every));
    // Announces and path discovery cross clean streams.
    quonet_std::interfaces::tcp::disable_tcp_fault_injection();
  }
  // Sizing the link does not end the run: when no profile can be had, the description printed next
  // is all that tells.
  RunState run{options, *modes, size_link(options.config)};
  print(fmt::format("[selftest] Link sizing: {}\n", run.link_profile.description()));

  // Phase 1.
  if (auto probed = probe_relay(*relay_a); !probed) return std::unexpected(std::move(probed.error()));
  // A shared relay is probed once.
  if (*relay_b != *relay_a) {
    if (auto probed = probe_relay(*relay_b); !probed) return std::unexpected(std::move(probed.error()));
  }
  auto ids_a = identity_pair();
  if (!ids_a) return std::unexpected(std::move(ids_a.error()));
  auto ids_b = identity_pair();
  if (!ids_b) return std::unexpected(std::move(ids_b.error()));
  // Declared after the run state, so it is destroyed first, and it cleans up on each early return
  // below, whatever part of the setup was reached.
  Session session;
  auto dir_a = TempDir::create();
  if (!dir_a) return std::unexpected("tempdir A: " + dir_a.error());
  session.dir_a.emplace(std::move(*dir_a));
  auto dir_b = TempDir::create();
  if (!dir_b) return std::unexpected("tempdir B: " + dir_b.error());
  session.dir_b.emplace(std::move(*dir_b));
  // The first identity of the pair goes to the node; the second, with the same key, owns the
  // destination registered further down.
  auto node_a = start_client_node(session.dir_a->path(), std::move(ids_a->first), *relay_a, options.corrupt_every);
  if (!node_a) return std::unexpected(std::move(node_a.error()));
  session.a.node = std::move(*node_a);
  auto node_b = start_client_node(session.dir_b->path(), std::move(ids_b->first), *relay_b, options.corrupt_every);
  if (!node_b) return std::unexpected(std::move(node_b.error()));
  session.b.node = std::move(*node_b);
  auto dest_a = register_client_destination(*session.a.node, std::move(ids_a->second), "a", *modes, "ratchet A");
  if (!dest_a) return std::unexpected(std::move(dest_a.error()));
  auto dest_b = register_client_destination(*session.b.node, std::move(ids_b->second), "b", *modes, "ratchet B");
  if (!dest_b) return std::unexpected(std::move(dest_b.error()));
  print(fmt::format("[selftest] Phase 1: OK — A={} B={}\n", short_hex(*dest_a), short_hex(*dest_b)));
  // Borrowed pointers: the nodes stay owned by the session, which lives until this function
  // returns.
  run.node_a = session.a.node.get();
  run.node_b = session.b.node.get();
  run.dest_a = *dest_a;
  run.dest_b = *dest_b;
  return run_on_runtime(run, session);
}

}  // namespace quonet_cli::selftest
