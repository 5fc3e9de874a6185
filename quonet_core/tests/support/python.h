#pragma once
// Runs one of the test oracles in tests/py with Debian's python3 and returns
// what it printed. The oracles are written from the wire formats alone, so
// they check the core against an independent computation.

#include <string>
#include <string_view>
#include <vector>

namespace quonet_test {

struct PythonResult {
  int status = -1;
  std::string out;
};

// Runs tests/py/<script> with the given arguments and standard input.
PythonResult run_python(std::string_view script, const std::vector<std::string>& args,
                        std::string_view input = {});

// Runs inline Python source (passed with -c) with the given standard input.
PythonResult run_python_code(std::string_view code, std::string_view input = {});

// Trims trailing white space, for comparing printed hex.
std::string trimmed(std::string text);

}  // namespace quonet_test
