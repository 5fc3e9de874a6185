#pragma once
// What qnpath and qnprobe show while they wait, and the wait for a path
// they both run: hashes in angle brackets, the braille spinner that animates
// a wait on a terminal, and the path request with its deadline.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_std/driver/node_handle.h"

namespace quonet_cli::tools {

// "<" the 32 lowercase hexadecimal characters ">".
std::string pretty_hash(std::span<const std::uint8_t> hash);

// The animation after a line that ends in three blanks: two backspaces put
// each frame on the second blank and a blank on the third. It draws only
// when `out` is a terminal, decided once when it is made, so that a log
// file gets the line without backspaces.
class Spinner {
 public:
  explicit Spinner(std::FILE* out = stdout);
  Spinner(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

  void tick();
  bool enabled() const { return enabled_; }

 private:
  static constexpr std::array<std::string_view, 7> FRAMES{"\u2884", "\u2882", "\u2881", "\u2841",
                                                          "\u2848", "\u2850", "\u2860"};
  std::FILE* out_;
  bool enabled_;
  std::size_t index_ = 0;
};

// Whether standard output is a terminal, decided once per program run.
bool stdout_is_terminal();

// The line a tool shows while it waits, as a terminal draws it and, on a
// pipe or in a file, as plain lines: there the carriage returns, wipes and
// backspaces that redraw a terminal line are left out, and a line that a
// terminal keeps open for the spinner is ended at once.
struct WaitLine {
  bool terminal = stdout_is_terminal();

  // A line the spinner follows: `text` may begin with a carriage return
  // (it then overwrites the line before) and ends in the spinner's three
  // blanks. Elsewhere the line without them, and a newline.
  std::string open(std::string_view text) const;
  // The open line ended where it stands: the spinner's frame erased and a
  // newline. Elsewhere nothing: the line is ended already.
  std::string close() const;
  // The open line wiped with `wipe_blanks` blanks and replaced by `text`.
  std::string replace(std::size_t wipe_blanks, std::string_view text) const;
  // `text` written over the open line from its start.
  std::string over(std::string_view text) const;
};

// The longest wait a tool accepts or works out: far beyond any real wait,
// and well inside what a monotonic deadline can hold.
inline constexpr double MAX_WAIT_SECONDS = 1e9;

// A wait of `seconds` from now; a negative or NaN wait is none, and a
// longer one than MAX_WAIT_SECONDS is that long.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// How one tool waits for a path.
struct PathWaitRule {
  // The wait in seconds; asked only once a path request went out.
  std::function<asio::awaitable<double>()> wait_seconds;
  // Blanks that wipe the "Path to <...> requested" line and its spinner.
  std::size_t wipe_blanks = 0;
  std::string_view timed_out_text;
  // Nothing is shown: no line, no spinner, no time-out text.
  bool quiet = false;
};

enum class PathWaitEnd : std::uint8_t { Found, TimedOut, HandOverFailed };

// A known path is found at once, without a request or a line. Otherwise the
// request goes out, "Path to <...> requested   " is shown with a spinner
// (as a WaitLine), and the path is checked every 100 ms until the deadline.
// A time-out wipes the line and writes the rule's text; a request the
// node's event loop did not take is reported on standard error.
asio::awaitable<PathWaitEnd> wait_for_path(quonet_std::driver::VarimeshNode& node,
                                           std::array<std::uint8_t, 16> destination, const PathWaitRule& rule);

}  // namespace quonet_cli::tools
