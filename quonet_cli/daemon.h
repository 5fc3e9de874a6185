#pragma once
// The daemon's own pieces that do not need a node: its command line as
// parsed values, the log level it starts with, its version text, the
// example configuration it prints, and the signals it answers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_std/iface/fair_poll.h"

namespace quonet_cli {

inline constexpr const char* DAEMON_LOG = "qnsd";

struct DaemonArgs {
  std::optional<std::string> config;
  std::optional<std::string> storage;
  bool service = false;
  bool exampleconfig = false;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
};

// The default filter directive: a level name. `config_level` is the early
// `loglevel` of the configuration file, when it has one.
std::string_view level_from_verbosity(std::optional<std::uint8_t> config_level, std::uint8_t verbose,
                                      std::uint8_t quiet, bool filter_variable_set);

// "{release}-nightly.{date}-{rev7} ({rev40})", what --version prints after
// the program name.
std::string daemon_version_text();

// The text --exampleconfig prints, byte for byte.
extern const std::string_view EXAMPLE_CONFIG;

// The signals the daemon answers, in the order its wait polls them.
enum class DaemonSignal : std::uint8_t {
  Interrupt,      // SIGINT
  Terminate,      // SIGTERM
  Census,         // SIGUSR1
  FirmwareReset,  // SIGUSR2
  Announce,       // 40
  MediaSilence,   // 41
  MediaRestore,   // 42
  // A closed terminal or a service manager's reload: the daemon has nothing
  // to reload, and dying at once would skip the final save, so it stops as
  // for SIGTERM.
  Hangup,  // SIGHUP
};

inline constexpr std::array<int, 8> DAEMON_SIGNAL_NUMBERS{2, 15, 10, 12, 40, 41, 42, 1};

inline int signal_number(DaemonSignal s) { return DAEMON_SIGNAL_NUMBERS[static_cast<std::size_t>(s)]; }

// The daemon's eight signal sources. A source remembers a signal that
// arrives while nobody waits, and fires at the next wait. SIGINT's handler
// goes in at the first wait, so until then SIGINT keeps its default action.
// One waiter per process.
class SignalSources {
 public:
  SignalSources();
  ~SignalSources();
  SignalSources(const SignalSources&) = delete;
  SignalSources& operator=(const SignalSources&) = delete;

  // SIGTERM, SIGUSR1, SIGUSR2, 40, 41, 42 and SIGHUP, in this order. The error is the
  // system's text for the first registration that failed.
  std::optional<std::string> register_sources();
  // Blocks until one source has fired; polls them all from a random one.
  DaemonSignal wait();
  // Gives every registered signal its default action back.
  void release();

 private:
  bool interrupt_registered_ = false;
  bool registered_ = false;
  int pipe_[2] = {-1, -1};
  quonet_std::iface::FairPoll fair_;
};

}  // namespace quonet_cli
