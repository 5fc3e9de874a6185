/*
 * Requests a path and waits for it while keeping one status line up to date. WaitLine gives each
 * text a form with control characters for a terminal and a plain one otherwise, and Spinner
 * redraws its frame just before the cursor. wait_for_path joins them: it looks for a path,
 * requests one, then polls until the path appears or the deadline passes.
 */
#include "quonet_cli/tools/wait_display.h"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_core/bytes.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::tools {

namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;

namespace {

constexpr std::chrono::milliseconds PATH_CHECK_INTERVAL{100};

}  // namespace

std::string pretty_hash(std::span<const std::uint8_t> hash) { return fmt::format("<{}>", quonet_core::to_hex(hash)); }

bool stdout_is_terminal() {
  // Asked once and kept, so a later redirection of standard output goes unnoticed.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// The leading return and trailing blanks serve only redrawing, so off a terminal "\rPath  "
// becomes "Path\n".
std::string WaitLine::open(std::string_view text) const {
  if (terminal) return std::string(text);
  if (text.starts_with('\r')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  return std::string(text) + "\n";
}

// Steps back two cells, blanks the spinner's frame and ends the line.
std::string WaitLine::close() const { return terminal ? "\b\b \n" : ""; }

// `wipe_blanks` must be at least the width of the old line, or its tail stays on the screen.
std::string WaitLine::replace(std::size_t wipe_blanks, std::string_view text) const {
  if (!terminal) return std::string(text);
  return fmt::format("\r{}\r{}", std::string(wipe_blanks, ' '), text);
}

std::string WaitLine::over(std::string_view text) const {
  return terminal ? fmt::format("\r{}", text) : std::string(text);
}

Spinner::Spinner(std::FILE* out) : out_(out), enabled_(::isatty(::fileno(out)) == 1) {}

void Spinner::tick() {
  if (!enabled_) return;
  const std::string_view frame = FRAMES[index_];
  // Steps back over the previous frame and its blank. On the first tick it lands on the blanks
  // that end the opening text, so that text needs at least two.
  std::string text = "\b\b";
  text.append(frame);
  text.push_back(' ');
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  index_ = (index_ + 1) % FRAMES.size();
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  // NaN needs its own test: it compares false with everything, so std::min would pass it on to the
  // cast.
  if (std::isnan(seconds) || seconds <= 0.0) return now;
  // Capped before the cast, since a huge or infinite wait would overflow the clock's integer
  // ticks.
  const double bounded = std::min(seconds, MAX_WAIT_SECONDS);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

asio::awaitable<PathWaitEnd> wait_for_path(drv::VarimeshNode& node, std::array<std::uint8_t, 16> destination,
                                           const PathWaitRule& rule) {
  if (assembly::has_path(node, destination)) co_return PathWaitEnd::Found;
  if (auto requested = co_await assembly::request_path(node, destination); !requested) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", requested.error().text().c_str());
    co_return PathWaitEnd::HandOverFailed;
  }
  const WaitLine line;
  if (!rule.quiet) write_stdout(line.open(fmt::format("Path to {} requested   ", pretty_hash(destination))));
  // The clock starts after the request was handed over and wait_seconds has answered, so neither
  // uses up the wait.
  const auto deadline = deadline_after(co_await rule.wait_seconds());
  Spinner spinner(stdout, !rule.quiet && line.terminal);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!assembly::has_path(node, destination) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(PATH_CHECK_INTERVAL);
    co_await timer.async_wait(asio::use_awaitable);
    spinner.tick();
  }
  // The loop ends for either reason, so the path is looked up again, and one that appears right at
  // the deadline still counts. On Found the waiting line stays open for the caller to finish.
  if (assembly::has_path(node, destination)) co_return PathWaitEnd::Found;
  if (!rule.quiet) write_stdout(line.replace(rule.wipe_blanks, fmt::format("{}\n", rule.timed_out_text)));
  co_return PathWaitEnd::TimedOut;
}

}  // namespace quonet_cli::tools
