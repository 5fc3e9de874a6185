/*
 * Gives the daemon its starting log level, version text and sample configuration, and turns
 * asynchronous signals into values that ordinary code can wait for. The signal handler only sets a
 * flag and writes a byte to a pipe; wait() takes one flag per call and sleeps on the pipe while
 * none is set. The flags and the pipe's write descriptor are process-wide, because a handler
 * receives no object. That is why two SignalSources at once would steal each other's signals.
 */
#include "quonet_cli/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "quonet_cli/version.h"

namespace quonet_cli {

std::string_view level_from_verbosity(std::optional<std::uint8_t> config_level, std::uint8_t verbose,
                                      std::uint8_t quiet, bool filter_variable_set) {
  // The two counts are 8-bit; their difference is read as a signed byte.
  const auto net = static_cast<std::int8_t>(static_cast<std::uint8_t>(verbose - quiet));
  // A nonzero balance of the two counts beats both the filter variable and the configuration. With
  // verbose 1 and quiet 3 the byte is 254, read as -2, which gives "error".
  if (net >= 2) return "trace";
  if (net == 1) return "debug";
  if (net == -1) return "warn";
  if (net <= -2) return "error";
  // With the counts balanced, a set filter variable hides the configured level and "info" is
  // returned. Otherwise the eight configured levels fold into five names: 3 and 4 both become
  // "info", and 7 or more becomes "trace".
  if (filter_variable_set || !config_level) return "info";
  const std::uint8_t level = *config_level;
  if (level <= 1) return "error";
  if (level == 2) return "warn";
  if (level <= 4) return "info";
  if (level <= 6) return "debug";
  return "trace";
}

std::string daemon_version_text() {
  const std::string_view revision = SOURCE_REVISION;
  // A revision shorter than seven characters is taken whole, since substr clips the length.
  return fmt::format("{}-nightly.{}-{} ({})", RELEASE_VERSION, BUILD_DATE, revision.substr(0, 7), revision);
}

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be private to this source file.
const std::string_view EXAMPLE_CONFIG =
    "# Example Varimesh configuration for qnsd.\n"
    "# Edit to add the interfaces and settings you need.\n"
    "\n"
    "[varimesh]\n"
    "\n"
    "# Enable Transport to route traffic for other peers and pass announces.\n"
    "# Recommended for always-on, stationary transport nodes.\n"
    "enable_transport = No\n"
    "\n"
    "# Share this instance with other local programs over a local socket.\n"
    "share_instance = Yes\n"
    "\n"
    "[logging]\n"
    "\n"
    "# Log level 0-7: 0 critical, 1 error, 2 warning, 3 notice,\n"
    "# 4 info (default), 5 verbose, 6 debug, 7 extreme.\n"
    "loglevel = 4\n"
    "\n"
    "[interfaces]\n"
    "\n"
    "  # Communicate with link-local Varimesh peers over UDP/IPv6.\n"
    "  # Needs no routers or DHCP, only link-local IPv6 (on by default).\n"
    "  [[Default Interface]]\n"
    "    type = AutoInterface\n"
    "    enabled = yes\n"
    "\n"
    "  # Connect out to a remote TCP server interface. Uncomment and edit\n"
    "  # target_host / target_port, then set enabled = yes.\n"
    "  # [[TCP Client Interface]]\n"
    "  #   type = TCPClientInterface\n"
    "  #   enabled = no\n"
    "  #   target_host = 127.0.0.1\n"
    "  #   target_port = 4242\n"
    "\n"
    "  # Join the Pelora BLE mesh (QNode boards, phones) as a dual-role\n"
    "  # BlueZ node. Needs bluetoothd and a BLE-capable adapter. Off by\n"
    "  # default; uncomment and set enabled = yes to use it.\n"
    "  # [[BLE Interface]]\n"
    "  #   type = BLEInterface\n"
    "  #   enabled = no\n";

namespace {

// Set by the handler, taken by the waiter; the pipe wakes a waiter that
// sleeps. Both are all a signal handler may touch.
std::array<std::atomic<bool>, DAEMON_SIGNAL_NUMBERS.size()> daemon_signal_fired{};
// The pipe's write end, or -1 while there is no pipe; the handler then sets its flag and writes
// nothing.
std::atomic<int> daemon_signal_wake_fd{-1};

// Runs between any two instructions of the program, so it must not allocate, lock or log. The flag
// is stored before the byte is written: a waiter woken by the byte is then sure to find the flag.
// errno is put back because write may change it under the interrupted code.
void on_daemon_signal(int number) {
  const int saved_errno = errno;
  for (std::size_t i = 0; i < DAEMON_SIGNAL_NUMBERS.size(); ++i) {
    if (DAEMON_SIGNAL_NUMBERS[i] == number) daemon_signal_fired[i].store(true);
  }
  const int fd = daemon_signal_wake_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

bool install_daemon_handler(int number) {
  struct sigaction action {};
  action.sa_handler = on_daemon_signal;
  sigemptyset(&action.sa_mask);
  // System calls that can be restarted resume after the handler instead of failing with EINTR
  // elsewhere in the daemon.
  action.sa_flags = SA_RESTART;
  return ::sigaction(number, &action, nullptr) == 0;
}

void restore_default(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
}

}  // namespace

SignalSources::SignalSources() {
  // Non-blocking matters at both ends: a full pipe must not stall the handler, and the drain loop
  // in wait() must end once the pipe is empty.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) daemon_signal_wake_fd.store(pipe_[1]);
}

SignalSources::~SignalSources() {
  // The handlers go first, then the published descriptor, then the pipe itself. In another order a
  // late signal could write to a closed descriptor, or to one reused for something else.
  release();
  daemon_signal_wake_fd.store(-1);
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> SignalSources::register_sources() {
  // SIGINT stays out: its source goes in at the first wait.
  for (std::size_t i = 1; i < DAEMON_SIGNAL_NUMBERS.size(); ++i) {
    if (!install_daemon_handler(DAEMON_SIGNAL_NUMBERS[i])) return std::string(std::strerror(errno));
  }
  registered_ = true;
  return std::nullopt;
}

DaemonSignal SignalSources::wait() {
  if (!interrupt_registered_) {
    interrupt_registered_ = true;
    // A SIGINT source that cannot be installed fires at once, so the daemon
    // still shuts down in order.
    if (!install_daemon_handler(SIGINT)) daemon_signal_fired[0].store(true);
  }
  constexpr std::size_t count = DAEMON_SIGNAL_NUMBERS.size();
  for (;;) {
    std::size_t fired = count;
    const auto take = [&fired](std::size_t i) {
      // The exchange reads and clears the flag in one step, so a signal arriving just afterwards
      // sets it anew. Repeats of one signal before it is taken count as one.
      if (!daemon_signal_fired[i].exchange(false)) return false;
      fired = i;
      return true;
    };
    if (fair_(count, take)) return static_cast<DaemonSignal>(fired);
    pollfd waiting{pipe_[0], POLLIN, 0};
    // SA_RESTART does not apply to poll, so a signal can also end it with EINTR; the loop then
    // goes straight back to the flags. After a wake-up the pipe is emptied before the flags are
    // read again, so a signal that comes during the drain is still seen.
    if (::poll(&waiting, 1, -1) > 0) {
      char drain[64];
      while (::read(pipe_[0], drain, sizeof drain) > 0) {
      }
    }
  }
}

void SignalSources::release() {
  if (registered_) {
    for (std::size_t i = 1; i < DAEMON_SIGNAL_NUMBERS.size(); ++i) restore_default(DAEMON_SIGNAL_NUMBERS[i]);
    registered_ = false;
  }
  if (interrupt_registered_) {
    restore_default(SIGINT);
    interrupt_registered_ = false;
  }
}

}  // namespace quonet_cli
