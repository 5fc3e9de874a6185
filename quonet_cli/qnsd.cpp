// qnsd: the network daemon. Reads a configuration directory, builds one node,
// brings up its interfaces, shares the instance with local programs and runs
// until SIGINT, SIGTERM or SIGHUP.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "quonet_cli/daemon.h"
#include "quonet_cli/version.h"
#include "quonet_core/log.h"
#include "quonet_std/assembly/varimesh.h"
#include "quonet_std/census.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/descriptor_limit.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/logging.h"
#include "quonet_std/resource_policy.h"
#include "quonet_std/text_render.h"

namespace {

namespace fs = std::filesystem;
namespace log = quonet_core::log;
using quonet_cli::DaemonArgs;
using quonet_cli::DaemonSignal;

// Writes a text to a stream outside the logger under the rule its records
// follow: every character that steers a terminal is escaped, line breaks
// kept. An interface name or path from the configuration, or an argument,
// then reaches the operator's terminal as it was written, never raw.
void write_escaped(std::FILE* stream, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += quonet_std::escape_steering(text.substr(start, end - start));
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

// Parses the process arguments; on help, version or a usage error the
// parser's message is printed and the exit status comes back instead.
std::expected<DaemonArgs, int> parse_args(int argc, char** argv) {
  CLI::App app{"Varimesh network daemon", "qnsd"};
  app.set_version_flag("-V,--version", std::string("qnsd ") + quonet_cli::daemon_version_text());
  DaemonArgs args;
  app.add_option("-c,--config", args.config, "Path to Varimesh config directory")
      ->option_text("CONFIG");
  app.add_option("--storage", args.storage,
                 "Storage directory path (default: the config's `storage_path`, else <config_dir>/storage).\n\n"
                 "Moves the daemon only: the client tools resolve storage from the config, so a storage "
                 "directory that has to be shared with them belongs in the config file.\n\n"
                 "Long-only: `-s` means `--service`, so storage keeps only its long spelling.")
      ->option_text("STORAGE");
  app.add_flag("-s,--service", args.service,
               "Running as a service. qnsd keeps logging to stdout, which systemd/journald captures; it does not "
               "redirect to a log file");
  app.add_flag("--exampleconfig", args.exampleconfig,
               "Print an example configuration to stdout and exit. The output loads through qnsd's own config "
               "loader");
  std::size_t verbose = 0;
  std::size_t quiet = 0;
  app.add_flag("-v,--verbose", verbose, "Increase log verbosity (repeat for more: -v debug, -vv trace)");
  app.add_flag("-q,--quiet", quiet, "Decrease log verbosity (repeat for less: -q warn, -qq error)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    write_escaped(stdout, out.str());
    write_escaped(stderr, err.str());
    return std::unexpected(status == 0 ? 0 : 2);
  }
  args.verbose = static_cast<std::uint8_t>(verbose);
  args.quiet = static_cast<std::uint8_t>(quiet);
  return args;
}

constexpr std::chrono::seconds NODE_RELEASE_BOUND{5};

void info(std::string text) { log::message("qnsd", log::Level::Info, text); }

std::expected<quonet_std::assembly::VarimeshInstance, quonet_std::RuntimeError> build_daemon_node(
    quonet_std::config::Config config, quonet_core::resource::ResourceWindowPolicy policy, const fs::path& config_dir) {
  quonet_std::driver::NodeBuilder builder;
  builder.settings.window_policy = policy;
  builder.config_path = config_dir / quonet_std::config::CONFIG_FILE_NAME;
  builder.config = std::move(config);
  // Nothing in the daemon reads the application's event channels: made,
  // they would fill after the first few hundred announces and then warn on
  // every further event.
  builder.create_event_channels = false;
  auto built = quonet_std::driver::build_driver(std::move(builder));
  if (!built) return std::unexpected(built.error());
  return quonet_std::assembly::VarimeshInstance(std::move(*built));
}

// The daemon's whole life after the arguments; an error is printed by the
// caller as "qnsd: {}".
std::expected<void, std::string> run_daemon(const DaemonArgs& args) {
  if (args.exampleconfig) {
    std::fwrite(quonet_cli::EXAMPLE_CONFIG.data(), 1, quonet_cli::EXAMPLE_CONFIG.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  const fs::path config_dir = args.config ? fs::path(*args.config) : quonet_std::config::resolve_config_dir();
  const fs::path config_file = config_dir / quonet_std::config::CONFIG_FILE_NAME;

  const bool filter_set = quonet_std::log_filter_from_env().has_value();
  std::error_code ec;
  const bool config_exists = fs::exists(config_file, ec);
  const auto early_level = config_exists ? quonet_std::config::read_early_loglevel(config_file) : std::nullopt;
  quonet_std::build_logging(quonet_cli::level_from_verbosity(early_level, args.verbose, args.quiet, filter_set));

  info(fmt::format("Starting qnsd v{}", quonet_cli::RELEASE_VERSION));
  if (args.service) info("Service mode (-s): logging to stdout for systemd/journald capture");
  info(fmt::format("Config dir: {}", config_dir.string()));
  info(fmt::format("Config file: {}", config_file.string()));
  // Every peer connection and local client is a descriptor: take what the
  // system allows rather than the soft default of 1024.
  if (auto limit = quonet_std::raise_descriptor_limit()) {
    info(fmt::format("Descriptor limit: {} (soft limit was {}, hard limit {})", limit->soft, limit->soft_before,
                     limit->hard));
  } else {
    info(fmt::format("Descriptor limit could not be raised: {}", quonet_std::errno_text(limit.error())));
  }

  quonet_std::config::Config config;
  if (config_exists) {
    auto loaded = quonet_std::config::load_config(config_file);
    if (!loaded) return std::unexpected(loaded.error().text());
    config = std::move(*loaded);
  }
  const fs::path storage_dir =
      args.storage ? fs::path(*args.storage) : quonet_std::config::resolve_storage_dir(config, config_dir);
  info(fmt::format("Storage: {}", storage_dir.string()));
  config.varimesh.storage_path = storage_dir;

  const auto policy = quonet_std::resource_window_policy_from_env();
  auto instance = build_daemon_node(std::move(config), policy, config_dir);
  if (!instance) return std::unexpected(instance.error().text());
  if (auto started = instance->start(); !started) return std::unexpected(started.error().text());
  info("Varimesh daemon running");

  quonet_cli::SignalSources signals;
  if (auto failed = signals.register_sources()) return std::unexpected(*failed);
  info(fmt::format("Out-of-band control: SIGUSR1 diagnostics, SIGUSR2 firmware reset, signal {} commanded announce, "
                   "signal {} media silence, signal {} media restore",
                   40, 41, 42));

  for (;;) {
    const DaemonSignal fired = signals.wait();
    if (fired == DaemonSignal::Interrupt) {
      info("Received SIGINT");
      break;
    }
    if (fired == DaemonSignal::Terminate) {
      info("Received SIGTERM");
      break;
    }
    if (fired == DaemonSignal::Hangup) {
      info("Received SIGHUP");
      break;
    }
    if (fired == DaemonSignal::Census) {
      write_escaped(stderr, instance->memory_census());
      continue;
    }
    using Command = quonet_std::assembly::SerialCommand;
    const Command command = fired == DaemonSignal::FirmwareReset ? Command::FirmwareReset
                            : fired == DaemonSignal::Announce    ? Command::Announce
                            : fired == DaemonSignal::MediaSilence ? Command::MediaSilence
                                                                  : Command::MediaRestore;
    const std::size_t reached = instance->command_serial_interfaces(command);
    switch (fired) {
      case DaemonSignal::FirmwareReset:
        info(fmt::format("Received SIGUSR2: commanded firmware reset on {} serial interface(s)", reached));
        break;
      case DaemonSignal::Announce:
        info(fmt::format("Received signal {}: commanded announce on {} serial interface(s)", 40, reached));
        break;
      case DaemonSignal::MediaSilence:
        info(fmt::format("Received signal {}: commanded media silence on {} serial interface(s)", 41, reached));
        break;
      default:
        info(fmt::format("Received signal {}: commanded media restore on {} serial interface(s)", 42, reached));
        break;
    }
  }

  signals.release();
  info("Shutting down...");
  if (auto stopped = instance->stop(); !stopped) return std::unexpected(stopped.error().text());
  return {};
}

int daemon_entry(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) return args.error();
  int status = 0;
  try {
    if (auto done = run_daemon(*args); !done) {
      write_escaped(stderr, fmt::format("qnsd: {}\n", done.error()));
      status = 1;
    }
  } catch (const std::exception& e) {
    write_escaped(stderr, fmt::format("qnsd: {}\n", e.what()));
    status = 1;
  }
  // The node runtime's thread lets go of the node after the node is gone;
  // the process ends only once it has, so nothing of it is cut off half
  // torn down.
  quonet_std::driver::wait_for_node_threads(NODE_RELEASE_BOUND);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return daemon_entry(argc, argv); }
