#pragma once
// Runs a program to its end for a test: the test oracles in tests/py with
// Debian's python3, and the test tools built beside the tests.

#include <string>
#include <string_view>
#include <vector>

namespace quonet_std_test {

struct ProgramResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, no shell) with the given standard input.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {});

// Runs quonet_std/tests/py/<script> with the given arguments.
ProgramResult run_python_script(std::string_view script, const std::vector<std::string>& args,
                                std::string_view input = {});

// Runs inline Python source with the given standard input.
ProgramResult run_python_code(std::string_view code, std::string_view input = {});

}  // namespace quonet_std_test
