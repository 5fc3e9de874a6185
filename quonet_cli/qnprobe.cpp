// qnprobe: does a destination answer? Attaches a client node to the running
// daemon, makes sure a path is known, sends probes (single encrypted packets
// with receipts) one after another and times each proof of delivery, then
// sums up the loss, which decides the exit status.

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/daemon.h"
#include "quonet_cli/tools/client_setup.h"
#include "quonet_cli/tools/daemon_queries.h"
#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/probe_text.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_cli/tools/wait_display.h"
#include "quonet_core/destination.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/logging.h"
#include "quonet_std/text_render.h"

namespace {

namespace tools = quonet_cli::tools;
namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;
namespace event = quonet_core::node::event;
using Hash = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

// Payload bytes when -s is not given.
constexpr std::size_t DEFAULT_PAYLOAD_SIZE = 16;
// Compared with the payload size alone, before a packet is built.
constexpr std::size_t PROBE_MTU = 500;
// What a probe waits beyond the daemon's first-hop timeout.
constexpr double PROBE_WAIT_MARGIN_SECONDS = 12.0;
// The daemon's first-hop timeout when it cannot be asked.
constexpr double FALLBACK_FIRST_HOP_SECONDS = 6.0;
// How long one wait for an event lasts before the spinner moves and the deadline is looked at
// again. A probe can therefore overrun its deadline by about this much.
constexpr std::chrono::milliseconds EVENT_POLL{100};
// Wide enough to wipe "Path to <...> requested" with its spinner.
constexpr std::size_t PATH_WIPE_BLANKS = 58;
// Wide enough to wipe a "Sent probe" line with its route and spinner.
constexpr std::size_t PROBE_WIPE_BLANKS = 64;

// The parsed command line. An absent size or timeout stays empty, because the default size is
// filled in by run_probe and the default timeout depends on the daemon's answer.
struct ProbeArgs {
  std::optional<std::string> config;
  std::optional<std::size_t> size;
  std::uint64_t probes = 1;
  std::optional<double> timeout;
  double wait = 0.0;
  std::uint8_t verbose = 0;
  std::optional<std::string> full_name;
  std::optional<std::string> destination_hash;
  std::string help;
};

// The first -v leaves the level at "warn": it only adds the route to the "Sent probe" line.
// Logging grows from the second one on.
std::string_view log_level(std::uint8_t verbose) {
  switch (verbose) {
    case 0:
    case 1:
      return "warn";
    case 2:
      return "info";
    case 3:
      return "debug";
    default:
      return "trace";
  }
}

// Digits only, within 64 bits: a sign or a fraction is a usage error rather
// than a wrapped or rounded count.
const CLI::Validator unsigned_count(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, ec] = std::from_chars(text.data(), end, value);
      // The stop position matters as much as the error code: "12abc" parses as 12 without an error
      // but stops at "a", while 18446744073709551616 fails as out of range.
      if (text.empty() || ec != std::errc() || stop != end) return "must be an unsigned 64-bit integer";
      return {};
    },
    "");

// Returns the arguments or an exit status: 0 after help or version, 2 for a usage error.
std::expected<ProbeArgs, int> parse_args(int argc, char** argv) {
  CLI::App app{"Varimesh Probe Utility", "qnprobe"};
  app.set_version_flag("-V,--version", std::string("qnprobe ") + quonet_cli::daemon_version_text());
  ProbeArgs args;
  std::size_t verbose = 0;
  app.add_option("--config", args.config, "Path to alternative Varimesh config directory")->option_text("CONFIG");
  app.add_option("-s,--size", args.size, "Size of probe packet payload in bytes")
      ->option_text("SIZE")
      ->check(unsigned_count);
  app.add_option("-n,--probes", args.probes, "Number of probes to send")->option_text("PROBES")->check(unsigned_count);
  app.add_option("-t,--timeout", args.timeout, "Timeout before giving up")->option_text("seconds");
  app.add_option("-w,--wait", args.wait, "Time between each probe")->option_text("WAIT");
  app.add_flag("-v,--verbose", verbose, "Increase verbosity");
  // Positionals fill in order, so a single one becomes the full name and leaves the hash empty;
  // run_probe then shows the help.
  app.add_option("full_name", args.full_name, "Full destination name in dotted notation")->option_text("FULL_NAME");
  app.add_option("destination_hash", args.destination_hash, "Hexadecimal hash of the destination")
      ->option_text("DESTINATION_HASH");
  try {
    app.parse(argc, argv);
    // Both limits are checked inside the try block so that CLI11 prints them like its own errors.
    if (args.timeout && *args.timeout > tools::MAX_WAIT_SECONDS) {
      throw CLI::ValidationError("--timeout", fmt::format("at most {} seconds", tools::MAX_WAIT_SECONDS));
    }
    if (args.wait > tools::MAX_WAIT_SECONDS) {
      throw CLI::ValidationError("--wait", fmt::format("at most {} seconds", tools::MAX_WAIT_SECONDS));
    }
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e) == 0 ? 0 : 2);
  }
  // Clamped so that a count of 256 does not wrap to 0 and switch the verbose output off.
  args.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(verbose, 255));
  args.help = app.help();
  return args;
}

// The daemon's first-hop timeout towards the destination in seconds; 6 when
// it cannot be asked or gives no number. Nothing is shown either way.
asio::awaitable<double> first_hop_seconds(const std::optional<tools::DaemonRpc>& daemon, Hash destination) {
  if (!daemon) co_return FALLBACK_FIRST_HOP_SECONDS;
  auto reply = co_await tools::ask_about_destination(*daemon, "first_hop_timeout", destination);
  if (!reply) co_return FALLBACK_FIRST_HOP_SECONDS;
  // The reply's number may arrive as a float or an integer, so each form is tried in turn. A reply
  // of 3 becomes 3.0, and the probe then waits 15 seconds.
  if (const double* seconds = reply->get_f64()) co_return *seconds;
  if (const std::int64_t* seconds = reply->get_i64()) co_return static_cast<double>(*seconds);
  // Beyond 64 bits: only the sign matters once the wait is bounded.
  if (const auto* big = reply->get_int())
    co_return big->is_negative() ? -tools::MAX_WAIT_SECONDS : tools::MAX_WAIT_SECONDS;
  co_return FALLBACK_FIRST_HOP_SECONDS;
}

// The state of one probing run. It refers to the node, the event receiver and the arguments
// without owning them, so they must outlive every coroutine started here; run_probe keeps them in
// its own frame until send_probes has finished.
struct ProbeRun {
  drv::VarimeshNode& node;
  drv::EventReceiver& events;
  std::optional<tools::DaemonRpc> daemon;
  const ProbeArgs& args;
  std::size_t size;
  bool verbose;
  // The hash typed by the user. The daemon is asked about this one, even when the destination
  // built from the name has another hash.
  Hash given;

  asio::awaitable<double> probe_wait_seconds() const {
    // A timeout from the command line is used as it is, without the margin. Otherwise the daemon
    // is asked afresh on each call, and with no usable answer the wait is 6 + 12 = 18 seconds.
    if (args.timeout) co_return *args.timeout;
    co_return co_await first_hop_seconds(daemon, given) + PROBE_WAIT_MARGIN_SECONDS;
  }

  // " via <next hop> on <interface>" as far as the daemon tells.
  asio::awaitable<std::string> route_suffix() const {
    std::string suffix;
    // Without -v, or without RPC access, no query is made and the suffix stays empty.
    if (!verbose || !daemon) co_return suffix;
    if (auto next_hop = co_await tools::query_next_hop(*daemon, given))
      suffix += " via " + tools::pretty_hash(*next_hop);
    auto interface_name = co_await tools::query_next_hop_if_name(*daemon, given);
    // The text "None" is treated as no interface. The two parts are independent, so either can
    // appear alone.
    if (interface_name && *interface_name != "None") suffix += " on " + quonet_std::terminal_text(*interface_name);
    co_return suffix;
  }

  // Shared by the check before sending and by the node's own TooLarge refusal, so both read the
  // same.
  std::string mtu_text() const {
    return fmt::format("Error: Probe packet size of {} bytes exceed MTU of {} bytes\n", size, PROBE_MTU);
  }

  // True when the destination proved this packet before the deadline.
  asio::awaitable<bool> wait_for_proof(const Hash& packet_hash, Clock::time_point deadline) {
    tools::Spinner spinner;
    while (Clock::now() < deadline) {
      auto waited = co_await drv::select_event_or_sleep(events, EVENT_POLL);
      // The poll interval passed without an event: show progress and test the deadline again.
      if (!waited.event_finished) {
        spinner.tick();
        continue;
      }
      // The wait ended on the event side but brought no event, so there is nothing further to wait
      // for and the probe counts as lost.
      if (!waited.event) co_return false;
      if (const auto* confirmed = std::get_if<event::PacketDeliveryConfirmed>(&*waited.event)) {
        // Events about other packets are dropped and the wait goes on, so a late proof of an
        // earlier probe is not credited to this one.
        if (confirmed->packet_hash == packet_hash) co_return true;
      } else if (const auto* failed = std::get_if<event::DeliveryFailed>(&*waited.event)) {
        // A reported failure ends the wait before the deadline; the caller prints it as a timeout
        // too.
        if (failed->packet_hash == packet_hash) co_return false;
      }
    }
    co_return false;
  }

  // Finds a path, builds the destination, then sends the probes strictly one after another.
  // Returns 0 when nothing was lost, 2 when some probes were lost, 3 when the payload is too
  // large, and 1 when the path, the identity, the destination or a send fails.
  asio::awaitable<int> send_probes() {
    const tools::PathWaitRule rule{[this]() { return probe_wait_seconds(); }, PATH_WIPE_BLANKS,
                                   "Path request timed out"};
    if (co_await tools::wait_for_path(node, given, rule) != tools::PathWaitEnd::Found) co_return 1;

    // The destination cannot be built from its hash alone: create_destination needs the identity,
    // which the node looks up under the given hash.
    auto identity = assembly::recall_identity(node, given);
    if (!identity) {
      tools::write_stderr(
          fmt::format("Identity for {} not found (no announce received)\n", quonet_core::to_hex(given)));
      co_return 1;
    }
    // Dereferenced below without a check because run_probe has already parsed this same string
    // successfully.
    auto name = tools::parse_full_name(*args.full_name);
    auto built = quonet_core::create_destination(*identity, quonet_core::Direction::Out,
                                                 quonet_core::DestinationType::Single, name->app_name, name->aspects);
    if (!built) {
      tools::write_stdout(std::string(quonet_core::display_text(built.error())) + "\n");
      co_return 1;
    }
    const Hash target = built->destination_hash;
    // The hash that counts for sending is derived from the identity and the full name. It differs
    // from the given one when, for instance, the user typed the hash of another destination of the
    // same identity.
    if (target != given) {
      // The identity was recalled under the given hash, so it is also stored under the built one
      // before a sender is made for that hash.
      assembly::remember_identity(node, target, *identity);
      // The node sends only along a path it knows, and the path it was
      // asked for leads to the given hash: the built one needs its own. A
      // path that does not come leaves the send to report it.
      const tools::PathWaitRule quiet{[this]() { return probe_wait_seconds(); }, 0, "", true};
      (void)co_await tools::wait_for_path(node, target, quiet);
    }
    assembly::PacketSender sender = assembly::new_sender(node, target);

    // Counts only packets the node accepted. A refused send returns before this grows, and no loss
    // summary is printed then.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    const tools::WaitLine line;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::uint64_t probe = 0; probe < args.probes; ++probe) {
      // The pause falls between probes: none before the first and none after the last.
      if (sent != 0 && args.wait > 0.0) {
        pause.expires_at(tools::deadline_after(args.wait));
        co_await pause.async_wait(asio::use_awaitable);
      }
      // A payload beyond the MTU can never go; it is refused as the node
      // would refuse it, without making it first.
      if (size > PROBE_MTU) {
        tools::write_stdout(mtu_text());
        co_return 3;
      }
      quonet_core::Bytes payload(size);
      quonet_core::system_random().fill(payload);
      // Taken before the send, so the round trip includes handing the packet to the node.
      const auto sent_at = Clock::now();
      auto sent_packet = co_await sender.send(std::move(payload));
      if (!sent_packet) {
        const auto& refused = sent_packet.error().refused;
        // A size refusal from the node gets the same text and status 3 as the check above; any
        // other failure prints its own text and gives 1.
        if (refused && refused->kind == quonet_core::SendError::Kind::TooLarge) {
          tools::write_stdout(mtu_text());
          co_return 3;
        }
        tools::write_stderr(sent_packet.error().text() + "\n");
        co_return 1;
      }
      ++sent;
      const std::string suffix = co_await route_suffix();
      tools::write_stdout(line.open(
          fmt::format("\rSent probe {} ({} bytes) to {}{}   ", sent, size, tools::pretty_hash(given), suffix)));
      // The wait is worked out first and the deadline set from the moment it is known, so time
      // spent asking the daemon for the route or the timeout does not shorten it.
      const auto deadline = tools::deadline_after(co_await probe_wait_seconds());
      if (co_await wait_for_proof(sent_packet->packet_hash, deadline)) {
        const double round_trip = std::chrono::duration<double>(Clock::now() - sent_at).count();
        tools::write_stdout(line.close());
        ++received;
        // The path may have gone from the node by now; one hop is then shown.
        const unsigned hops = assembly::hops_to(node, given).value_or(1);
        tools::write_stdout(fmt::format("Valid reply from {}\nRound-trip time is {} over {} hop{}\n\n",
                                        tools::pretty_hash(target), tools::round_trip_text(round_trip), hops,
                                        hops == 1 ? "" : "s"));
      } else {
        tools::write_stdout(line.replace(PROBE_WIPE_BLANKS, "Probe timed out\n"));
      }
    }
    tools::write_stdout(tools::loss_summary_text(sent, received) + "\n");
    // Any loss at all gives 2: with three probes sent and two proved, the status is 2, not 0.
    co_return tools::loss_percent(sent, received) > 0.0 ? 2 : 0;
  }
};

// Checks all input before the client is set up, so a bad name or hash costs no connection to the
// daemon. The arguments are held by value because ProbeRun keeps a reference to them while the
// coroutine is suspended.
asio::awaitable<int> run_probe(ProbeArgs args) {
  quonet_std::build_logging(log_level(args.verbose));
  // A missing hash prints the help and gives status 1.
  if (!args.destination_hash) {
    tools::write_stdout(fmt::format("\n{}\n", args.help));
    co_return 1;
  }
  if (!args.full_name) {
    tools::write_stdout(
        "The full destination name including application name aspects must be specified for the destination\n");
    co_return 1;
  }
  // Parsed here only to report a bad name early; send_probes parses it again for its parts.
  if (auto name = tools::parse_full_name(*args.full_name); !name) {
    tools::write_stdout(name.error() + "\n");
    co_return 1;
  }
  auto given = tools::parse_destination_hash(*args.destination_hash, tools::PATH_TOOL_HASH_TEXTS);
  if (!given) {
    tools::write_stdout(given.error() + "\n");
    co_return 1;
  }
  std::optional<std::filesystem::path> config;
  if (args.config) config = *args.config;
  auto setup = tools::set_up_client(config, true);
  if (!setup) {
    tools::write_stderr(tools::connect_failure_text(setup.error()) + "\n");
    co_return 1;
  }
  // The proofs arrive as events, so no probe could be judged without the receiver. The node is
  // shut down here as well, since the set-up succeeded.
  if (!setup->events) {
    tools::write_stderr("Internal error: event receiver unavailable\n");
    setup->shutdown();
    co_return 1;
  }
  // Stays empty without an RPC key. Probing still works then, with the fallback timeout and no
  // route in the output.
  std::optional<tools::DaemonRpc> daemon;
  if (setup->rpc_key) daemon = tools::DaemonRpc{setup->instance_name, *setup->rpc_key};
  ProbeRun run{*setup->node,      *setup->events, std::move(daemon), args, args.size.value_or(DEFAULT_PAYLOAD_SIZE),
               args.verbose != 0, *given};
  // Every status comes back through this one place, so the shutdown below follows failed runs as
  // well as complete ones.
  const int status = co_await run.send_probes();
  setup->shutdown();
  co_return status;
}

int probe_entry(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  // A status from parse_args, possibly 0, ends the program before any coroutine is started.
  if (!args) return args.error();
  return tools::run_tool_flow(run_probe(std::move(*args)));
}

}  // namespace

int main(int argc, char** argv) { return probe_entry(argc, argv); }
