/*
 * Runs the interpreter as a child process, hands it the whole input and collects its standard
 * output and exit code. Both entry points only build an argument list; run() does the work.
 * Failing to start the child throws, but a script that fails shows only in the returned status, so
 * callers have to check it.
 */
#include "support/python.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace quonet_test {

namespace {

PythonResult run(const std::vector<std::string>& argv, std::string_view input) {
  // Standard input goes through a temporary file so that a large input and a
  // large output can never block each other.
  char in_path[] = "/tmp/quonet-py-in-XXXXXX";
  int in_fd = mkstemp(in_path);
  if (in_fd < 0) throw std::runtime_error("mkstemp failed");
  // The name goes at once, while the open descriptor keeps the data alive until its last holder
  // closes it, so no later path has to delete the file.
  unlink(in_path);
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = write(in_fd, input.data() + off, input.size() - off);
    if (n <= 0) throw std::runtime_error("write failed");
    off += static_cast<std::size_t>(n);
  }
  // The child shares this file offset; without the rewind it would start at the end and read
  // nothing.
  lseek(in_fd, 0, SEEK_SET);

  int out_pipe[2];
  // Close-on-exec drops the original pipe descriptors in the child. The copy made onto descriptor
  // 1 does not carry the flag and stays open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the loop below would never see end of
  // file.
  close(out_pipe[1]);
  close(in_fd);
  if (rc != 0) {
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  PythonResult result;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

PythonResult run_python(std::string_view script, const std::vector<std::string>& args,
                        std::string_view input) {
  std::vector<std::string> argv{QUONET_PYTHON, std::string(QUONET_TEST_PY_DIR) + "/" + std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

PythonResult run_python_code(std::string_view code, std::string_view input) {
  return run({QUONET_PYTHON, "-c", std::string(code)}, input);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quonet_test
