// qnpath: how the running daemon reaches a destination. A lookup attaches a
// client node to the daemon, asks the network for a path when none is
// known, and shows the hop count, the next hop and the interface the daemon
// reports; -d removes the daemon's path without starting a node.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "quonet_cli/daemon.h"
#include "quonet_cli/tools/client_setup.h"
#include "quonet_cli/tools/daemon_queries.h"
#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_cli/tools/wait_display.h"
#include "quonet_std/logging.h"
#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/first_hop.h"
#include "quonet_std/rpc/socket_address.h"
#include "quonet_std/text_render.h"

namespace {

namespace tools = quonet_cli::tools;
namespace rpc = quonet_std::rpc;
using namespace asio::experimental::awaitable_operators;
using Hash = std::array<std::uint8_t, 16>;

// Used when -w is not given.
constexpr double DEFAULT_PATH_WAIT_SECONDS = 15.0;
// Wide enough to wipe "Path to <...> requested" with its spinner.
constexpr std::size_t WIPE_BLANKS = 55;

// The parsed command line. It holds copies, the help text included, because the CLI::App that
// produced them is gone once parse_args returns.
struct PathArgs {
  std::optional<std::string> config;
  bool drop = false;
  std::optional<double> timeout;
  std::uint8_t verbose = 0;
  std::optional<std::string> destination;
  std::string help;
};

// Maps the number of -v flags to a log level; three or more all mean "trace".
std::string_view log_level(std::uint8_t verbose) {
  switch (verbose) {
    case 0:
      return "warn";
    case 1:
      return "info";
    case 2:
      return "debug";
    default:
      return "trace";
  }
}

// Returns the arguments, or the status the process should exit with. That status can be 0: help
// and version requests also leave through the error side.
std::expected<PathArgs, int> parse_args(int argc, char** argv) {
  CLI::App app{"Varimesh Path Management Utility", "qnpath"};
  app.set_version_flag("-V,--version", std::string("qnpath ") + quonet_cli::daemon_version_text());
  PathArgs args;
  std::size_t verbose = 0;
  app.add_option("--config", args.config, "Path to alternative Varimesh config directory")->option_text("CONFIG");
  app.add_flag("-d,--drop", args.drop, "Remove the path to a destination");
  app.add_option("-w,--timeout", args.timeout, "Timeout before giving up")->option_text("seconds");
  app.add_flag("-v,--verbose", verbose, "Increase verbosity");
  app.add_option("destination", args.destination, "Hexadecimal hash of the destination")->option_text("DESTINATION");
  try {
    app.parse(argc, argv);
    // Thrown inside the try block so that an excessive timeout is printed and mapped to a status
    // just like a parse error.
    if (args.timeout && *args.timeout > tools::MAX_WAIT_SECONDS) {
      throw CLI::ValidationError("--timeout", fmt::format("at most {} seconds", tools::MAX_WAIT_SECONDS));
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version as exceptions whose exit code is 0. Its various other codes
    // are folded into 2, which keeps usage errors apart from the status 1 of a failed lookup or
    // drop.
    return std::unexpected(app.exit(e) == 0 ? 0 : 2);
  }
  // Clamped before narrowing: 256 flags would otherwise wrap to 0 and fall back to "warn".
  args.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(verbose, 255));
  args.help = app.help();
  return args;
}

// Shared by the three ways a drop can fail; the cause, where one is known, goes to stderr first.
std::string unable_to_drop(const Hash& destination) {
  return fmt::format("Unable to drop path to {}. Does it exist?\n", tools::pretty_hash(destination));
}

// Asks the daemon over RPC to forget the path. It uses only the key and instance name from the
// setup and must not touch the node, because run_path requests none for a drop. Returns 0 when the
// daemon confirms the removal and 1 otherwise.
asio::awaitable<int> drop_path(const tools::ClientSetup& setup, const Hash& destination) {
  if (!setup.rpc_key) {
    tools::write_stderr(
        "No transport identity under the config directory, so the daemon's RPC cannot be authenticated. Is this "
        "the config directory the daemon runs with?\n");
    tools::write_stdout(unable_to_drop(destination));
    co_return 1;
  }
  rpc::RpcValue request = rpc::make_dict_value({
      {rpc::make_string_value("drop"), rpc::make_string_value("path")},
      {rpc::make_string_value("destination_hash"), rpc::make_bytes_value(destination)},
  });
  std::string socket_name = rpc::rpc_socket_name(setup.instance_name);
  auto reply = co_await rpc::rpc_call(std::move(socket_name), *setup.rpc_key, std::move(request));
  if (!reply) {
    tools::write_stderr(rpc::rpc_failure_text(reply.error()) + "\n");
    tools::write_stdout(unable_to_drop(destination));
    co_return 1;
  }
  // Only a boolean true counts as success. A false reply and a reply of another type both end in
  // the "Unable to drop" text.
  if (const bool* removed = reply->get_bool(); removed != nullptr && *removed) {
    tools::write_stdout(fmt::format("Dropped path to {}\n", tools::pretty_hash(destination)));
    co_return 0;
  }
  tools::write_stdout(unable_to_drop(destination));
  co_return 1;
}

// PathWaitRule takes its wait as a function giving an awaitable, so a plain number has to be
// wrapped in a coroutine.
asio::awaitable<double> fixed_wait(double seconds) { co_return seconds; }

// Waits for a path, then combines two sources: the hop count comes from the local node, the next
// hop and interface from the daemon. A missing hop count or next hop makes the result invalid; a
// missing interface name does not.
asio::awaitable<int> look_up_path(tools::ClientSetup& setup, const Hash& destination, std::optional<double> timeout) {
  const double wait = timeout.value_or(DEFAULT_PATH_WAIT_SECONDS);
  // The lambda captures wait by value, so the rule does not depend on this frame's variable.
  const tools::PathWaitRule rule{[wait] { return fixed_wait(wait); }, WIPE_BLANKS, "Path not found"};
  if (co_await tools::wait_for_path(*setup.node, destination, rule) != tools::PathWaitEnd::Found) co_return 1;

  const std::optional<std::uint8_t> hops = quonet_std::assembly::hops_to(*setup.node, destination);
  const tools::WaitLine line;
  // Prepared once because two branches need it: no RPC key, and an incomplete answer.
  const std::string invalid = line.replace(WIPE_BLANKS, "Error: Invalid path data returned\n");
  // Without the key the daemon cannot be asked for the next hop, so a path that was found still
  // ends with status 1.
  if (!setup.rpc_key) {
    tools::write_stdout(invalid);
    co_return 1;
  }
  const tools::DaemonRpc daemon{setup.instance_name, *setup.rpc_key};
  // Both questions at once: each is an exchange of its own with the daemon,
  // and a busy daemon makes every step of one wait for its turn.
  auto [next_hop, interface_name] =
      co_await (tools::query_next_hop(daemon, destination) && tools::query_next_hop_if_name(daemon, destination));
  if (!next_hop || !hops) {
    tools::write_stdout(invalid);
    co_return 1;
  }
  // The plural is dropped for exactly one hop: "1 hop", but "0 hops" and "2 hops". An unknown
  // interface is printed as "None".
  tools::write_stdout(line.over(fmt::format("Path found, destination {} is {} hop{} away via {} on {}\n",
                                            tools::pretty_hash(destination), *hops, *hops == 1 ? "" : "s",
                                            tools::pretty_hash(*next_hop),
                                            quonet_std::terminal_text(interface_name.value_or("None")))));
  co_return 0;
}

// Runs one invocation from parsed arguments to exit status. The arguments are taken by value so
// that they live in the coroutine's frame across every suspension.
asio::awaitable<int> run_path(PathArgs args) {
  quonet_std::build_logging(log_level(args.verbose));
  if (!args.destination) {
    tools::write_stdout(fmt::format("\n{}\n", args.help));
    co_return 0;
  }
  // Parsed before the client is set up, so a mistyped hash is reported without contacting the
  // daemon.
  auto destination = tools::parse_destination_hash(*args.destination, tools::PATH_TOOL_HASH_TEXTS);
  if (!destination) {
    tools::write_stdout(destination.error() + "\n");
    co_return 1;
  }
  std::optional<std::filesystem::path> config;
  if (args.config) config = *args.config;
  // The second argument asks for a node. look_up_path dereferences setup.node, so this condition
  // and the choice between the two calls below must stay in step.
  auto setup = tools::set_up_client(config, !args.drop);
  if (!setup) {
    tools::write_stderr(tools::connect_failure_text(setup.error()) + "\n");
    co_return 1;
  }
  // The status is kept in a variable so that both outcomes pass through the shutdown before
  // returning.
  const int status =
      args.drop ? co_await drop_path(*setup, *destination) : co_await look_up_path(*setup, *destination, args.timeout);
  setup->shutdown();
  co_return status;
}

int path_entry(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  // The error is already an exit status, and parse_args has printed what belongs to it.
  if (!args) return args.error();
  return tools::run_tool_flow(run_path(std::move(*args)));
}

}  // namespace

int main(int argc, char** argv) { return path_entry(argc, argv); }
