#include "quonet_cli/tools/wait_display.h"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_core/bytes.h"
#include "quonet_std/driver/client.h"

namespace quonet_cli::tools {

namespace drv = quonet_std::driver;

namespace {

constexpr std::chrono::milliseconds PATH_CHECK_INTERVAL{100};

}  // namespace

std::string pretty_hash(std::span<const std::uint8_t> hash) { return fmt::format("<{}>", quonet_core::to_hex(hash)); }

Spinner::Spinner(std::FILE* out) : out_(out), enabled_(::isatty(::fileno(out)) == 1) {}

void Spinner::tick() {
  if (!enabled_) return;
  const std::string_view frame = FRAMES[index_];
  std::string text = "\b\b";
  text.append(frame);
  text.push_back(' ');
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  index_ = (index_ + 1) % FRAMES.size();
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  if (std::isnan(seconds) || seconds <= 0.0) return now;
  const double bounded = std::min(seconds, MAX_WAIT_SECONDS);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

asio::awaitable<PathWaitEnd> wait_for_path(drv::VarimeshNode& node, std::array<std::uint8_t, 16> destination,
                                           const PathWaitRule& rule) {
  if (drv::has_path(node, destination)) co_return PathWaitEnd::Found;
  if (auto requested = co_await drv::request_path(node, destination); !requested) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", requested.error().text().c_str());
    co_return PathWaitEnd::HandOverFailed;
  }
  if (!rule.quiet) write_stdout(fmt::format("Path to {} requested   ", pretty_hash(destination)));
  const auto deadline = deadline_after(co_await rule.wait_seconds());
  Spinner spinner = rule.quiet ? Spinner(stdout, false) : Spinner(stdout);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!drv::has_path(node, destination) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(PATH_CHECK_INTERVAL);
    co_await timer.async_wait(asio::use_awaitable);
    spinner.tick();
  }
  if (drv::has_path(node, destination)) co_return PathWaitEnd::Found;
  if (!rule.quiet) write_stdout(fmt::format("\r{}\r{}\n", std::string(rule.wipe_blanks, ' '), rule.timed_out_text));
  co_return PathWaitEnd::TimedOut;
}

}  // namespace quonet_cli::tools
