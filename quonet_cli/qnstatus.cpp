// qnstatus: the state of a running qnsd. Its interfaces, tables, discovered
// interfaces and learned identities come from the daemon's RPC socket; with
// -R the interface statistics of another transport node come over a link to
// that node's management destination, opened by a client node of our own.
//
// Results go to standard output, every message to standard error.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/daemon.h"
#include "quonet_cli/status/discovered.h"
#include "quonet_cli/status/identities.h"
#include "quonet_cli/status/json_output.h"
#include "quonet_cli/status/report.h"
#include "quonet_cli/tools/client_setup.h"
#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/status_reply.h"
#include "quonet_core/identity.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/socket_address.h"
#include "quonet_std/rpc/table_query.h"
#include "quonet_std/rpc/value_json.h"

namespace {

namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;
namespace rpc = quonet_std::rpc;
namespace status = quonet_cli::status;
namespace tools = quonet_cli::tools;
using Json = nlohmann::json;
using tools::StatusReport;

// Scripts tell outcomes apart by these values, though two of them share 2: a bad command line and
// a daemon that left a query unanswered. EXIT_NO_KEY is also returned when the client setup itself
// fails, not just when the RPC key is missing.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_KEY = 1;
constexpr int EXIT_NO_ANSWER = 2;
constexpr int EXIT_REMOTE = 20;

constexpr const char* NO_INSTANCE = "No shared VNS instance available to get status from";
constexpr const char* NO_STATUS = "Could not get VNS status";
constexpr const char* NO_IDENTITIES = "Could not get identity list from the daemon";

constexpr tools::DestinationHashTexts STATUS_DESTINATION_TEXTS{
    "Destination length is invalid, must be 32 hexadecimal characters (16 bytes), got {}.",
    "Invalid destination entered."};

// Serves both as the list TABLE_NAME checks against and as what `all` expands to, so a name added
// here is accepted and asked for at once. The help text of --table-rows spells the names out
// separately and has to be kept in step by hand.
constexpr std::array<const char*, 7> ALL_TABLES{"path_table",     "reverse_table", "link_table", "announce_table",
                                                "announce_cache", "tunnels",       "local_links"};

// Durations beyond this are no sensible wait and would overflow a clock.
constexpr double LONGEST_SECONDS = 1e9;
// Lower bound applied in both monitor loops: -I 0, or a negative value, which the validator lets
// through, refreshes every 0.2 seconds instead of spinning.
constexpr double LEAST_MONITOR_INTERVAL = 0.2;
// Used when -w is absent and also when it is zero or negative; see run_program.
constexpr double DEFAULT_REMOTE_TIMEOUT = 15.0;
// Added to our own wait for the reply, so that the node's own request timeout, which runs for the
// plain timeout, is reported first with its more telling message. With the default that is 15
// seconds for the node and 17 here.
constexpr std::chrono::seconds REPLY_GRACE{2};
// A path request is repeated at this pace while the path table is looked at every PATH_POLL, so
// about twenty looks go by for each request sent.
constexpr std::chrono::seconds PATH_REQUEST_PACING{2};
constexpr std::chrono::milliseconds PATH_POLL{100};

// Cursor to the top left, then erase the whole screen. The monitor loops put it in front of the
// new text and write both in one go, so the screen is not left blank during a fetch.
constexpr std::string_view CLEAR_SCREEN = "\x1b[H\x1b[2J";

struct Args {
  std::optional<std::filesystem::path> config;
  // -a, -A, -P, -l, -B, -t, -s, -r and the filter: what the text report
  // shows, taken as they are.
  status::DisplayOptions display;
  bool json = false;
  bool tables = false;
  // Names as typed, `all` included; expand_table_rows resolves that when the query is built.
  std::vector<std::string> table_rows;
  bool identities = false;
  std::optional<std::string> remote;
  std::optional<std::filesystem::path> identity;
  // Empty means not given, which lets run_program choose the default.
  std::optional<double> timeout;
  bool discovered = false;
  // Selects the discovered-interface list by itself too; -d is not needed beside it.
  bool discovered_details = false;
  bool monitor = false;
  double monitor_interval = 1.0;
  std::uint8_t verbose = 0;
  std::optional<std::string> instance_name;
};

// -w and -I: any finite number of seconds up to LONGEST_SECONDS.
const CLI::Validator SECONDS_VALUE(
    [](std::string& text) -> std::string {
      double value = 0;
      // The end check refuses trailing text such as "5s", and isfinite is needed because
      // from_chars reads "inf" and "nan" as valid numbers. A leading plus sign is refused as well.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return "not a number of seconds: " + text;
      }
      // Only the upper bound is enforced here. Zero and negative values pass and are dealt with
      // where they are used: -w falls back to its default, -I is raised to the least interval.
      if (value > LONGEST_SECONDS) return fmt::format("at most {:.0f} seconds: {}", LONGEST_SECONDS, text);
      return {};
    },
    "SECONDS");

// --table-rows: the daemon closes the connection on a table it does not
// know, so a misspelt name is told here, before anything is asked.
const CLI::Validator TABLE_NAME(
    [](std::string& name) -> std::string {
      // An empty result tells the parser that the value is accepted; any other text becomes the
      // usage error. The comparison is exact, so upper-case spellings are refused.
      if (name == "all" || std::ranges::find(ALL_TABLES, name) != ALL_TABLES.end()) return {};
      return fmt::format("unknown transport table: {} (expected one of {}, or all)", name, fmt::join(ALL_TABLES, ", "));
    },
    "TABLE");

// The parsed command line, or the status to end with (help, version and
// usage errors are printed by the parser).
std::expected<Args, int> parse_status_args(int argc, char** argv) {
  CLI::App app{"Varimesh Network Stack Status", "qnstatus"};
  app.set_version_flag("-V,--version", std::string("qnstatus ") + quonet_cli::daemon_version_text());
  // A flag or option given twice is a mistake, not a choice of the last one.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // The parser keeps references to these fields and to the local counters below and fills them
  // during parse(), so they have to stay in place until it returns.
  Args args;
  app.add_option("--config", args.config, "path to alternative Varimesh config directory")->option_text("<CONFIG>");
  app.add_flag("-a,--all", args.display.all, "show all interfaces");
  app.add_flag("-A,--announce-stats", args.display.announce_stats, "show announce stats");
  app.add_flag("-P,--pr-stats", args.display.pr_stats, "show path request stats");
  app.add_flag("-l,--link-stats", args.display.link_stats, "show link stats");
  app.add_flag("-B,--burst", args.display.burst, "only show interfaces with active bursts");
  app.add_flag("-t,--totals", args.display.totals, "display traffic totals");
  app.add_option("-s,--sort", args.display.sort,
                 "sort interfaces by [rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx, held]")
      ->option_text("<SORT>");
  app.add_flag("-r,--reverse", args.display.reverse, "reverse sorting");
  auto* json = app.add_flag("-j,--json", args.json, "output in JSON format");
  auto* tables = app.add_flag(
      "--tables", args.tables,
      "add the transport's table sizes and collection census to the JSON output (requires -j)\n\n"
      "Sizes only. The rows are asked for by name with --table-rows, because they are what the query costs: the "
      "daemon builds one dict per row while it answers, so a node with 43 000 reverse entries pays tens of "
      "megabytes for a dump nobody reads.");
  // The comma delimiter splits one argument into several values, each checked on its own:
  // `--table-rows path_table,tunnels` yields two rows. TakeAll lifts the once-only default set
  // above, so the option may also be repeated.
  auto* table_rows =
      app.add_option("--table-rows", args.table_rows,
                     "include the rows of these tables in --tables (repeatable; `all` for every table)\n\n"
                     "Names: path_table, reverse_table, link_table, announce_table, announce_cache, tunnels, "
                     "local_links — plus `all`. A table not named here is ABSENT from the output rather than present "
                     "and empty, so a reader never mistakes \"not asked for\" for \"empty\"; its size is in "
                     "`table_sizes` either way.")
          ->option_text("<TABLE>")
          ->delimiter(',')
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->check(TABLE_NAME);
  auto* identities = app.add_flag(
      "-N,--identities", args.identities,
      "list identities learned from announces, with their derived destinations\n\n"
      "Renders one row per identity the daemon has heard announce, plus the `postil.delivery` and "
      "`vnstransport.probe` destinations derived from the identity hash, so a remote board can be probed without "
      "computing its probe destination by hand. With -j the raw RPC response is printed instead.");
  auto* remote = app.add_option("-R", args.remote, "transport identity hash of remote instance to get status from")
                     ->option_text("<REMOTE>");
  app.add_option("-i", args.identity, "path to identity used for remote management")->option_text("<IDENTITY>");
  app.add_option("-w", args.timeout, "timeout before giving up on remote queries")
      ->option_text("<TIMEOUT>")
      ->check(SECONDS_VALUE);
  auto* discovered = app.add_flag("-d,--discovered", args.discovered, "list discovered interfaces");
  auto* details =
      app.add_flag("-D", args.discovered_details, "show details and config entries for discovered interfaces");
  auto* monitor = app.add_flag("-m,--monitor", args.monitor, "continuously monitor status");
  app.add_option("-I,--monitor-interval", args.monitor_interval, "refresh interval for monitor mode (default: 1)")
      ->option_text("<MONITOR_INTERVAL>")
      ->check(SECONDS_VALUE);
  std::size_t verbose = 0;
  auto* verbose_flag = app.add_flag("-v,--verbose", verbose, "verbose logging (repeatable)")
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("filter", args.display.filter, "only display interfaces with names including filter")
      ->option_text("<FILTER>");
  app.add_option("--instance-name", args.instance_name,
                 "shared-instance name to query (default: from config, else \"default\")")
      ->option_text("<INSTANCE_NAME>");

  // Table data is merged into the JSON of the local status, so --tables demands -j and is refused
  // beside the modes that print something else. --table-rows inherits all of this by needing
  // --tables.
  tables->needs(json)->excludes(remote)->excludes(discovered)->excludes(details);
  table_rows->needs(tables);
  // The identity table is a one-shot listing, hence the exclusion of -m along with the other
  // modes.
  identities->excludes(remote)->excludes(discovered)->excludes(details)->excludes(tables)->excludes(monitor);

  try {
    app.parse(argc, argv);
    // Flags take no multi-option policy: refuse a repeated one here.
    for (const CLI::Option* option : app.get_options()) {
      // These two are meant to be repeated: -vv counts twice, and several table rows are several
      // values.
      if (option == verbose_flag || option == table_rows) continue;
      // Thrown inside the try block so that it ends like any other usage error. `-a -a` has a
      // count of 2 and is refused here with EXIT_USAGE.
      if (option->count() > 1) throw CLI::ArgumentMismatch::AtMost(option->get_name(), 1, option->count());
    }
  } catch (const CLI::ParseError& e) {
    // exit() prints the text and returns the parser's own code, which differs by kind of error.
    // Everything but success is folded into EXIT_USAGE, so callers see a single value for a bad
    // command line.
    const int status = app.exit(e);
    return std::unexpected(status == 0 ? 0 : EXIT_USAGE);
  }
  // Clamped before the narrowing: 300 repeats would otherwise wrap round to 44.
  args.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(verbose, 255));
  return args;
}

// One `all` anywhere in the list wins over the other names. Without it the names go out in the
// order given, and an empty list stays empty, which fetch_transport_tables takes as "sizes only".
std::vector<std::string> expand_table_rows(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value == "all") return {ALL_TABLES.begin(), ALL_TABLES.end()};
  }
  return values;
}

// Seconds since the Unix epoch with their fraction, as the renderers take them. A clock set before
// 1970 yields 0 rather than a negative time.
double wall_clock_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  return std::chrono::duration<double>(since_epoch).count();
}

void message(std::string_view text) { fmt::print(stderr, "{}\n", text); }

// Flushed on each call, so that a reader on a pipe gets every monitor refresh when it is made and
// not when the buffer fills up.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A reader that went away is no reason to stop (monitor mode goes on).
  (void)std::fflush(stdout);
}

// The cast does not check its range; the bound in SECONDS_VALUE does that for it. On a clock that
// counts nanoseconds in 64 bits, 1e9 seconds is 1e18 ticks, under the limit of about 9.2e18 and
// with room left to add the current time.
std::chrono::steady_clock::duration seconds_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Suspends only the calling flow. The io_context goes on running meanwhile, which is what lets the
// signal handler of monitor mode fire between two refreshes.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- local modes: the daemon's RPC socket ----

struct LocalContext {
  std::string instance;
  rpc::RpcKey key;
};

// Asks the daemon for whatever `name` says, such as "interface_stats" or "identities". The name is
// taken by value so that the coroutine owns it across its suspension, while `local` is a
// reference: the caller has to keep the context alive until the flow has ended.
asio::awaitable<std::expected<Json, std::string>> query_json(const LocalContext& local, std::string name) {
  auto reply = co_await rpc::query_path_table(local.instance, std::move(name), local.key);
  if (!reply) co_return std::unexpected(reply.error().text());
  co_return rpc::value_to_json(*reply);
}

// A link count reply: an integer that fits, or a whole decimal text.
std::optional<std::int64_t> link_count_from(const Json& reply) {
  // The JSON library counts unsigned numbers as integers too, so the second test is needed to
  // leave those to the range check below. Negative numbers pass as they are.
  if (reply.is_number_integer() && !reply.is_number_unsigned()) return reply.get<std::int64_t>();
  if (reply.is_number_unsigned()) {
    const auto value = reply.get<std::uint64_t>();
    // Anything from 2^63 upward has no signed counterpart; it yields no count instead of a wrapped
    // negative one.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
  }
  if (reply.is_string()) {
    std::string_view text = reply.get_ref<const std::string&>();
    // from_chars knows no leading plus sign, so one is dropped first: "+12" reads as 12, while
    // "++12" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed, so "12.5" and "12 " give nothing, and neither does a
    // number too large for 64 bits.
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return value;
  }
  // Reached by null, booleans, fractions, containers and unreadable text. The report is then shown
  // without a link count.
  return std::nullopt;
}

// A local fetch: the report, and whether every query of it was answered.
struct LocalReport {
  StatusReport report;
  // Cleared when a side query fails while the main one was answered. It travels up to
  // run_local_status, which turns it into the exit status.
  bool complete = true;
};

asio::awaitable<std::expected<LocalReport, std::string>> fetch_local_status(const LocalContext& local,
                                                                            bool link_stats) {
  std::string stats_name = "interface_stats";
  auto stats = co_await query_json(local, std::move(stats_name));
  // The interface statistics are the report itself, so their failure ends the fetch; a missing
  // link count below does not.
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  LocalReport fetched{StatusReport{std::move(*stats), std::nullopt}};
  if (link_stats) {
    // A daemon that cannot count its links still has a report to show, but
    // the run does not pass for a complete one.
    std::string count_name = "link_count";
    if (auto count = co_await query_json(local, std::move(count_name))) {
      // An answer that holds no usable number leaves the count empty but still counts as answered,
      // so `complete` stays true.
      fetched.report.link_count = link_count_from(*count);
    } else {
      message(fmt::format("(daemon did not answer the link_count query, showing no link count: {})", count.error()));
      fetched.complete = false;
    }
  }
  co_return fetched;
}

// The transport_tables reply, or nothing after the omission was told.
asio::awaitable<std::optional<Json>> fetch_transport_tables(const LocalContext& local,
                                                            const std::vector<std::string>& rows) {
  // The request is a dictionary. `--table-rows tunnels` sends {"get": "transport_tables", "rows":
  // ["tunnels"]}; with no rows named, the "rows" key is left out entirely.
  std::vector<std::pair<rpc::RpcValue, rpc::RpcValue>> pairs{
      {rpc::make_string_value("get"), rpc::make_string_value("transport_tables")}};
  if (!rows.empty()) {
    rpc::RpcItems names;
    for (const auto& row : rows) names.push_back(rpc::make_string_value(row));
    pairs.emplace_back(rpc::make_string_value("rows"), rpc::RpcValue::list(std::move(names)));
  }
  std::string socket_name = rpc::rpc_socket_name(local.instance);
  rpc::RpcValue request = rpc::make_dict_value(std::move(pairs));
  auto reply = co_await rpc::rpc_call(std::move(socket_name), local.key, std::move(request));
  if (!reply) {
    message(fmt::format(
        "(daemon did not answer the transport_tables query, omitting \"transport_tables\" from the output: {})",
        reply.error().display()));
    co_return std::nullopt;
  }
  co_return rpc::value_to_json(*reply);
}

// What one refresh of the local status shows, and whether every query of it
// was answered; or the failure's text.
struct LocalScreen {
  std::string text;
  bool complete = true;
};

asio::awaitable<std::expected<LocalScreen, std::string>> local_status_text(const LocalContext& local,
                                                                           const Args& args) {
  // An error is returned only when the interface statistics could not be had. Lesser failures have
  // been told on standard error by then and show up in `complete`.
  auto fetched = co_await fetch_local_status(local, args.display.link_stats);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  StatusReport& report = fetched->report;
  // The text report returns before the tables are looked at. Nothing asked for is lost by it,
  // since the parser refuses --tables without -j.
  if (!args.json) {
    co_return LocalScreen{status::render_report(report.stats, report.link_count, args.display, wall_clock_now()),
                          fetched->complete};
  }
  bool complete = fetched->complete;
  if (args.tables) {
    const std::vector<std::string> rows = expand_table_rows(args.table_rows);
    auto tables = co_await fetch_transport_tables(local, rows);
    // An unanswered table query marks the screen as incomplete but does not discard the statistics
    // already fetched; the JSON is still printed.
    complete = complete && tables.has_value();
    status::merge_transport_tables(report.stats, std::move(tables));
  }
  co_return LocalScreen{status::json_text(report.stats) + "\n", complete};
}

// Without -m this makes one fetch and returns its status. With -m it never returns: failures
// become part of the screen, and the signal handler set in run_program ends the process.
asio::awaitable<int> run_local_status(const LocalContext& local, const Args& args) {
  if (!args.monitor) {
    auto screen = co_await local_status_text(local, args);
    if (!screen) {
      message(NO_STATUS);
      message(fmt::format("({})", screen.error()));
      co_return EXIT_NO_ANSWER;
    }
    // What was answered is shown; a query left unanswered still fails the
    // run, so that a script never takes a partial answer for a whole one.
    write_out(screen->text);
    co_return screen->complete ? 0 : EXIT_NO_ANSWER;
  }
  const auto interval = seconds_duration(std::max(args.monitor_interval, LEAST_MONITOR_INTERVAL));
  for (;;) {
    auto text = co_await local_status_text(local, args);
    std::string screen(CLEAR_SCREEN);
    // A failed refresh replaces the old figures with the failure's text, so stale numbers are not
    // left standing when the daemon goes away. The loop carries on and picks the daemon up again
    // once it answers.
    screen += text ? text->text : fmt::format("{}\n({})\n", NO_STATUS, text.error());
    write_out(screen);
    // Counted from the end of a refresh, so a slow daemon stretches the cycle and never has two
    // refreshes from here under way at once.
    co_await sleep_for(interval);
  }
}

// The discovered-interface list (-d, -D) or the identity table (-N).
asio::awaitable<int> run_listing(const LocalContext& local, const Args& args, bool identities) {
  // `identities` is the caller's decision and selects the query, the failure text and the renderer
  // together.
  std::string name = identities ? "identities" : "discovered_interfaces";
  auto reply = co_await query_json(local, std::move(name));
  if (!reply) {
    message(identities ? NO_IDENTITIES : NO_STATUS);
    message(fmt::format("({})", reply.error()));
    co_return EXIT_NO_ANSWER;
  }
  const double now = wall_clock_now();
  // With -j the reply is printed as converted, so neither the name filter nor -D has an effect on
  // it.
  if (args.json) {
    write_out(status::json_text(*reply) + "\n");
  } else if (identities) {
    write_out(status::render_identities(*reply, now));
  } else {
    write_out(status::render_discovered(*reply, args.discovered_details, args.display.filter, now));
  }
  co_return 0;
}

// ---- remote mode: a link to the management destination ----

struct RemoteContext {
  // Applies to each stage separately, first to the wait for a path and then to the reply, so a
  // whole fetch can take longer than the value of -w.
  std::chrono::steady_clock::duration timeout;
  // The same timeout in milliseconds, handed to the node along with the request.
  std::uint64_t timeout_ms = 0;
  // Both references point into the client setup, which has to outlive this context.
  drv::VarimeshNode& node;
  drv::EventReceiver& events;
  // The transport identity hash given with -R. It is not the address the link goes to:
  // fetch_remote_status derives the management destination from it.
  quonet_core::Hash16 remote{};
  quonet_core::Identity identity;
  bool link_stats = false;
  bool json = false;
};

// Returns at once, without a word, if the path is known already. Otherwise it asks for one
// repeatedly and polls the path table until the path turns up or the deadline passes.
asio::awaitable<std::expected<void, std::string>> await_path(RemoteContext& ctx, const quonet_core::Hash16& target) {
  if (assembly::has_path(ctx.node, target)) co_return std::expected<void, std::string>{};
  if (!ctx.json) message(fmt::format("Path to {} requested", quonet_core::to_hex(ctx.remote)));
  const auto deadline = std::chrono::steady_clock::now() + ctx.timeout;
  // Set to the present so that the first round sends a request immediately. With a timeout of 15
  // seconds the requests go out at about 0, 2, 4 and so on up to 14 seconds.
  auto next_request = std::chrono::steady_clock::now();
  for (;;) {
    if (assembly::has_path(ctx.node, target)) co_return std::expected<void, std::string>{};
    const auto now = std::chrono::steady_clock::now();
    // Checked after the path table, so a path that arrives during the last sleep still counts.
    if (now >= deadline) co_return std::unexpected("Path request timed out");
    if (now >= next_request) {
      if (auto asked = co_await assembly::request_path(ctx.node, target); !asked) {
        co_return std::unexpected(asked.error().text());
      }
      next_request = now + PATH_REQUEST_PACING;
    }
    co_await sleep_for(PATH_POLL);
  }
}

// Identification, request and reply on an established link.
asio::awaitable<std::expected<StatusReport, std::string>> ask_status(RemoteContext& ctx, const drv::LinkId& link) {
  // Has to come before the request: the remote end answers according to who is asking, and an
  // identity it does not accept tends to show up only as the request timing out further down.
  if (auto identified = co_await assembly::identify_link(ctx.node, link, ctx.identity); !identified) {
    co_return std::unexpected(fmt::format("could not identify to remote: {}", identified.error().text()));
  }
  // Set before the request goes out, because the reply may come back as a resource transfer, which
  // the loop below collects.
  if (auto strategy = assembly::set_resource_strategy(ctx.node, link, 1); !strategy) {
    co_return std::unexpected(strategy.error().text());
  }
  if (!ctx.json) message("Sending request...");
  // [whether the link count is wanted]
  quonet_core::Bytes body{0x91, static_cast<std::uint8_t>(ctx.link_stats ? 0xc3 : 0xc2)};
  std::string path = "/status";
  auto request = co_await assembly::send_link_request(ctx.node, link, std::move(path), std::move(body), ctx.timeout_ms);
  if (!request) co_return std::unexpected(request.error().text());

  // One deadline for the entire reply. It is not extended when a segment arrives or when an event
  // of no interest is skipped.
  const auto deadline = std::chrono::steady_clock::now() + ctx.timeout + REPLY_GRACE;
  const assembly::EventFilter filter{link, *request};
  quonet_core::Bytes resource_data;
  for (;;) {
    auto event = co_await assembly::wait_event_or_deadline(ctx.events, deadline, filter);
    if (!event) {
      if (event.error() == assembly::WaitEnd::StreamEnded) co_return std::unexpected("Event channel closed");
      co_return std::unexpected("The remote status request timed out");
    }
    namespace ev = quonet_core::node::event;
    // A reply delivered this way is complete in itself, so it is decoded without touching
    // resource_data.
    if (auto* response = std::get_if<ev::ResponseReceived>(&*event)) {
      co_return tools::decode_status_response(response->data);
    }
    if (std::holds_alternative<ev::RequestTimedOut>(*event)) {
      co_return std::unexpected("The remote status request failed. Likely authentication failure.");
    }
    // Transfers we send ourselves raise the same event and must not end up in the reply.
    if (auto* completed = std::get_if<ev::ResourceCompleted>(&*event); completed && !completed->outgoing) {
      resource_data.insert(resource_data.end(), completed->data.begin(), completed->data.end());
      // Segments are joined in the order they complete, and decoding waits for the last: of three,
      // the first two continue the loop and the third satisfies 3 >= 3.
      if (completed->segment_index >= completed->total_segments) co_return tools::decode_status_resource(resource_data);
      continue;
    }
    if (std::holds_alternative<ev::ResourceFailed>(*event)) {
      co_return std::unexpected("The remote status transfer failed");
    }
    if (std::holds_alternative<ev::LinkClosed>(*event)) {
      co_return std::unexpected("The link was closed by the server, exiting now");
    }
  }
}

// One whole fetch: path, identity, a new link, the request, and the link
// closed again whatever came of it.
asio::awaitable<std::expected<StatusReport, std::string>> fetch_remote_status(RemoteContext& ctx) {
  // The node files paths and identities under destination hashes, so everything below works with
  // this derived hash and not with the one the user typed.
  const auto management = status::derived_destination_hash("vnstransport.remote.management", ctx.remote);
  if (auto path = co_await await_path(ctx, management); !path) co_return std::unexpected(std::move(path.error()));
  // Looked up only after the path is there, since the link needs the public key that the
  // destination's announce carries. A known path alone is not enough to go on.
  auto remote_identity = assembly::recall_identity(ctx.node, management);
  if (!remote_identity) {
    co_return std::unexpected("Could not recall remote identity (no announce received for the management destination)");
  }
  if (!ctx.json) message("Establishing link with remote transport instance...");
  auto opened = co_await assembly::create_link(ctx.node, management, remote_identity->ed25519_public_key());
  if (!opened) co_return std::unexpected(opened.error().text());
  const drv::LinkId link = opened->link_id();

  // Only this link's events count: a close left over from an earlier fetch
  // must not end this one.
  namespace ev = quonet_core::node::event;
  // Stands as the result if the loop ends without an event, that is, when the event stream is
  // over.
  std::expected<StatusReport, std::string> outcome = std::unexpected("Event channel closed");
  // The request part stays empty because no request exists yet; ask_status builds a narrower
  // filter of its own.
  const assembly::EventFilter link_events{link, {}};
  for (;;) {
    // No deadline is passed: the wait ends when the link is established, when it is closed or when
    // the event stream ends.
    auto event = co_await assembly::wait_event_or_deadline(ctx.events, std::nullopt, link_events);
    if (!event) break;
    if (std::holds_alternative<ev::LinkClosed>(*event)) {
      outcome = std::unexpected("The link was closed before it could be established");
      break;
    }
    if (std::holds_alternative<ev::LinkEstablished>(*event)) {
      // Errors of the exchange are kept in `outcome` instead of being returned, so that they too
      // pass through close_link below.
      outcome = co_await ask_status(ctx, link);
      break;
    }
  }
  // Every fetch opens its own link; leaving one open would pile links up on
  // the remote node refresh after refresh.
  (void)co_await assembly::close_link(ctx.node, link);
  co_return outcome;
}

std::string remote_rendering(const StatusReport& report, const Args& args) {
  if (args.json) return status::json_text(report.stats) + "\n";
  return status::render_report(report.stats, report.link_count, args.display, wall_clock_now());
}

asio::awaitable<int> run_remote_status(RemoteContext& ctx, const Args& args) {
  if (!args.monitor) {
    auto report = co_await fetch_remote_status(ctx);
    if (!report) {
      message(report.error());
      co_return EXIT_REMOTE;
    }
    write_out(remote_rendering(*report, args));
    co_return 0;
  }
  // Unlike the local monitor, a failed refresh here leaves the last good screen standing and puts
  // its message on standard error. The next round starts afresh with the path, which costs nothing
  // while the path is still known.
  const auto interval = seconds_duration(std::max(args.monitor_interval, LEAST_MONITOR_INTERVAL));
  for (;;) {
    auto report = co_await fetch_remote_status(ctx);
    if (report) {
      write_out(std::string(CLEAR_SCREEN) + remote_rendering(*report, args));
    } else {
      message(report.error());
    }
    co_await sleep_for(interval);
  }
}

// The file holds the raw private key bytes, hence binary mode. Contents that make no key are
// refused by identity_from_private_key, whose text the caller prints together with the path.
std::expected<quonet_core::Identity, std::string> load_management_identity(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  quonet_core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  auto identity = quonet_core::identity_from_private_key(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!identity) return std::unexpected(std::string(quonet_core::display_text(identity.error())));
  return std::move(*identity);
}

// ---- program ----

// The local modes' RPC key, or the status after its failure was told.
std::expected<LocalContext, int> local_context(const tools::ClientSetup& setup) {
  // The client setup can succeed without a key and records why in rpc_key_error. That is judged
  // here and not during setup because remote mode does not use the key.
  if (!setup.rpc_key) {
    message(NO_INSTANCE);
    message(fmt::format("(cannot derive RPC authkey: {})", setup.rpc_key_error));
    return std::unexpected(EXIT_NO_KEY);
  }
  return LocalContext{setup.instance_name, *setup.rpc_key};
}

// Picks one mode, checks its input, sets up the client and runs the matching flow to its end. The
// returned value is the exit status of the program.
int run_program(asio::io_context& io, const Args& args) {
  // Where several modes are given and the parser let them pass, the lists come first: -d beside -R
  // shows the local daemon's discovered interfaces.
  const bool listing = args.discovered || args.discovered_details;
  const bool remote = !listing && !args.identities && args.remote;

  // Filled and checked before the client is set up, so a mistyped hash or an unreadable identity
  // file is told without starting a node for it.
  std::optional<quonet_core::Hash16> remote_hash;
  std::optional<quonet_core::Identity> identity;
  if (remote) {
    if (!args.identity) {
      message("Remote management requires an identity file. Use -i to specify the path to a management identity.");
      return EXIT_REMOTE;
    }
    auto hash = tools::parse_destination_hash(*args.remote, STATUS_DESTINATION_TEXTS);
    if (!hash) {
      message(hash.error());
      return EXIT_REMOTE;
    }
    remote_hash = *hash;
    auto loaded = load_management_identity(*args.identity);
    if (!loaded) {
      message(fmt::format("Could not load management identity from {}: {}", args.identity->string(), loaded.error()));
      return EXIT_REMOTE;
    }
    identity = std::move(*loaded);
  }

  auto setup = tools::set_up_client(args.config, remote, args.instance_name);
  if (!setup) {
    message(NO_INSTANCE);
    message(fmt::format("({})", setup.error().error.text()));
    return EXIT_NO_KEY;
  }

  // Monitor mode ends on SIGINT or SIGTERM, with a normal status. The flow
  // is suspended while this runs on the same thread, so the node can be
  // stopped (its tables saved) under it.
  asio::signal_set stop_signals(io);
  // A one-shot run registers nothing and leaves both signals to their default action.
  if (args.monitor) {
    stop_signals.add(SIGINT);
    stop_signals.add(SIGTERM);
    stop_signals.async_wait([&](const std::error_code& error, int) {
      // Set when the wait was cancelled and no signal arrived.
      if (error) return;
      setup->shutdown();
      (void)std::fflush(stdout);
      (void)std::fflush(stderr);
      // Ends the process without running destructors or exit handlers, so the suspended flow never
      // resumes on the stopped node. It also need not write out buffered output, which is why both
      // streams are flushed by hand first.
      std::_Exit(0);
    });
  }

  // Runs one flow on the io_context and waits for its result. The context is left stopped
  // afterwards and is not restarted, so this serves for a single flow per program run.
  auto run = [&](asio::awaitable<int> flow) {
    std::optional<int> status;
    asio::co_spawn(io, std::move(flow), [&](std::exception_ptr failure, int code) {
      if (failure) std::rethrow_exception(failure);
      status = code;
      // Waits the flow left behind (an event receive that lost its race
      // with a timer) are of no use any more.
      io.stop();
    });
    io.run();
    // Still empty if the context ran out of work before the flow finished.
    return status.value_or(EXIT_REMOTE);
  };

  if (!remote) {
    auto local = local_context(*setup);
    if (!local) return local.error();
    // `!listing` picks the identity table only when neither -d nor -D was given. The flow refers
    // to `local`, which stays in scope until run() returns.
    if (listing || args.identities) return run(run_listing(*local, args, !listing));
    return run(run_local_status(*local, args));
  }

  if (!setup->events) {
    message("Internal error: event receiver unavailable");
    return EXIT_NO_KEY;
  }
  // `-w 2.5` gives 2.5 seconds here and 2500 milliseconds for the node; `-w 0` gives 15 seconds
  // and 15000.
  const double timeout = args.timeout && *args.timeout > 0 ? *args.timeout : DEFAULT_REMOTE_TIMEOUT;
  // The values are matched to the fields of RemoteContext by position, so the two have to be
  // changed together.
  RemoteContext ctx{seconds_duration(timeout),
                    static_cast<std::uint64_t>(std::floor(timeout * 1000.0)),
                    *setup->node,
                    *setup->events,
                    *remote_hash,
                    std::move(*identity),
                    args.display.link_stats,
                    args.json};
  const int status = run(run_remote_status(ctx, args));
  // Comes after the flow has returned, since the flow works on the node through the references in
  // `ctx` up to closing its link.
  setup->shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_status_args(argc, argv);
  if (!args) return args.error();
  // One thread runs everything, so the signal handler and the flow never run at the same moment
  // and share the client setup without a lock.
  asio::io_context io(1);
  const int status = run_program(io, *args);
  (void)std::fflush(stdout);
  return status;
}
