/*
 * Writes and flushes a tool's output and drives one coroutine to its end on the calling thread.
 */
#include "quonet_cli/tools/tool_runtime.h"

#include <cstdio>
#include <exception>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace quonet_cli::tools {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int run_tool_flow(asio::awaitable<int> flow) {
  try {
    asio::io_context runtime;
    auto done = asio::co_spawn(runtime, std::move(flow), asio::use_future);
    runtime.run();
    // run returns when no work is left, so the result is ready by now; get also rethrows what the
    // flow threw, which the catch relies on.
    return done.get();
  } catch (const std::exception& e) {
    write_stderr(std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace quonet_cli::tools
