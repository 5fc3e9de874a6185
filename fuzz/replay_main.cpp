// Stands in for libFuzzer's main where the fuzzers cannot be built (GCC):
// `fuzz_replay <target> <inputs...>` feeds every file named on the command
// line, or found directly inside a directory named there, to the target
// once. A crash or sanitizer report fails the run; finding no input at all
// fails it too, so a missing corpus does not pass unnoticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

bool replay_file(const ReplayTarget& target, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the file's size, so the sanitizers see reads past the end.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  target.run(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

const ReplayTarget* find_target(std::string_view name) {
  for (const auto& target : replay_targets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayTarget* target = argc > 1 ? find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <file or directory>...\ntargets:", argv[0]);
    for (const auto& t : replay_targets()) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        ok = false;
        continue;
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (replay_file(*target, f)) {
          ++replayed;
        } else {
          ok = false;
        }
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      if (replay_file(*target, arg)) {
        ++replayed;
      } else {
        ok = false;
      }
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", arg.c_str());
      ok = false;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  return ok ? 0 : 1;
}
