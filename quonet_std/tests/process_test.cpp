/*
 * Starts real programs through the supervised spawn functions and checks what the caller gets
 * back: an exit code, piped output, a start error, or a child that ends with its handle. Most
 * tests spawn on a local io_context and then hand both to run_to_exit, which drives the context
 * until the child's wait completes. Tests that pipe output read it to the end before they wait for
 * the exit.
 */
#include "quonet_std/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace {

using namespace quonet_std;

// The coroutine holds result and child by reference, which works because io.run() returns only
// once no work is left. A context that ran dry stays stopped, so restart() is needed before the
// same one can serve a second child.
std::expected<ChildExit, SpawnError> run_to_exit(asio::io_context& io, SupervisedChild& child) {
  std::optional<std::expected<ChildExit, SpawnError>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await child.wait(); }, asio::detached);
  io.run();
  io.restart();
  return *result;
}

TEST(SupervisedChild, ExitStatusIsAwaitedThroughThePidfd) {
  asio::io_context io;
  struct Case {
    const char* program;
    int code;
  };
  for (const Case c : {Case{"true", 0}, Case{"/bin/false", 1}}) {
    auto child = spawn_supervised_child(ChildCommand{.program = c.program}, io.get_executor());
    ASSERT_TRUE(child) << child.error().message();
    auto exit = run_to_exit(io, *child);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, c.code) << c.program;
  }
}

TEST(SupervisedChild, PipedOutputArgumentsAndEnvironmentReachTheProgram) {
  asio::io_context io;
  ChildCommand command{.program = "/usr/bin/env",
                       .args = {},
                       .env = std::vector<std::string>{"ONLY=this value"},
                       .stdout_mode = ChildStdio::Pipe};
  auto child = spawn_supervised_child(command, io.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[256];
  // The loop ends at end of file, once the write ends are closed. Draining before the wait keeps a
  // child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "ONLY=this value\n");
  EXPECT_EQ(run_to_exit(io, *child)->code, 0);

  ChildCommand echo{.program = "echo", .args = {"a b", "$HOME;true"}, .stdout_mode = ChildStdio::Pipe};
  auto echoed = spawn_supervised_child(echo, io.get_executor());
  ASSERT_TRUE(echoed);
  out.clear();
  for (ssize_t n; (n = ::read(echoed->stdout_pipe.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "a b $HOME;true\n");  // no shell between us and the program
  run_to_exit(io, *echoed);
}

TEST(SupervisedChild, StartFailuresReachTheCaller) {
  asio::io_context io;
  // The failed start comes back as the spawn's own error, not as an exit code of the child.
  auto missing = spawn_supervised_child(ChildCommand{.program = "/nonexistent/program"}, io.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));

  auto no_runtime = spawn_supervised_child(ChildCommand{.program = "true"}, asio::any_io_executor());
  ASSERT_FALSE(no_runtime);
  EXPECT_FALSE(no_runtime.error().code);
  EXPECT_NE(no_runtime.error().text.find("needs an asynchronous runtime"), std::string::npos);
}

TEST(SupervisedChild, AChildWhoseParentIsNotTheExpectedOneExits190) {
  asio::io_context io;
  auto child = fork_supervised_child(ChildCommand{.program = "/bin/sleep", .args = {"100"}}, io.get_executor(),
                                     ::getpid() + 100000);
  ASSERT_TRUE(child) << child.error().message();
  auto exit = run_to_exit(io, *child);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, ORPHANED_CHILD_STATUS);
}

TEST(SupervisedChild, KillOnDropEndsTheChild) {
  asio::io_context io;
  pid_t pid = 0;
  {
    auto child = spawn_supervised_child(ChildCommand{.program = "/bin/sleep", .args = {"100"}, .kill_on_drop = true},
                                        io.get_executor());
    ASSERT_TRUE(child);
    pid = child->pid();
    // Signal 0 delivers nothing; it only asks whether the pid exists. A zombie would still answer
    // it.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

}  // namespace
