/*
 * Runs a child process to completion with its three standard streams on temporary files, then
 * returns its exit status and everything it wrote. Output is read only after the child has been
 * waited for, and the Python helpers merely build an argument list for the same path.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace quonet_std_test {

namespace {

// Input, output and error all go through unlinked temporary files, so no
// amount of either can make the child and the test wait on each other.
int temp_file(std::string_view content) {
  char path[] = "/tmp/quonet-run-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  // The file loses its name at once but lives until its last descriptor closes, so nothing is left
  // behind.
  unlink(path);
  // write() may accept only part of the content, so the rest is sent from the new offset.
  for (std::size_t off = 0; off < content.size();) {
    const ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) throw std::runtime_error("write failed");
    off += static_cast<std::size_t>(n);
  }
  // The child shares this file offset and would otherwise start reading at the end.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  // The child's writes moved the shared offset, so reading has to start over from the beginning.
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input) {
  const int in_fd = temp_file(input);
  const int out_fd = temp_file({});
  const int err_fd = temp_file({});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not inherit close-on-exec, so 0, 1 and 2 survive into the program while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_fd);
  ProgramResult result;
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3; death by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = read_all(out_fd);
  result.err = read_all(err_fd);
  // Thrown only after both read_all calls, which close the output descriptors.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return result;
}

ProgramResult run_python_script(std::string_view script, const std::vector<std::string>& args, std::string_view input) {
  std::vector<std::string> argv{QUONET_PYTHON, std::string(QUONET_STD_TEST_DIR) + "/py/" + std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input);
}

ProgramResult run_python_code(std::string_view code, std::string_view input) {
  return run_program({QUONET_PYTHON, "-c", std::string(code)}, input);
}

}  // namespace quonet_std_test
