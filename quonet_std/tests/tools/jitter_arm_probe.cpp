// Prints what the VNode interfaces make of QUONET_JITTER_ARM, once per
// argument: "-" unsets the variable, "=VALUE" sets it to VALUE; each answer is
// a line "ARM <n>" or "ERROR <text>". The environment changes here, in a
// single-threaded program of its own, never in the threaded test program.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quonet_std/interfaces/vnode/jitter.h"

int main(int argc, char** argv) {
  namespace vnode = quonet_std::interfaces::vnode;
  const std::string name(vnode::JITTER_ARM_VARIABLE);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-") {
      ::unsetenv(name.c_str());
    } else if (arg.starts_with("=")) {
      ::setenv(name.c_str(), arg.c_str() + 1, 1);
    } else {
      std::fprintf(stderr, "usage: jitter_arm_probe [-|=VALUE]...\n");
      return 2;
    }
    const auto arm = vnode::jitter_arm_from_env();
    if (arm) {
      std::printf("ARM %u\n", vnode::arm_number(*arm));
    } else {
      std::printf("ERROR %s\n", arm.error().c_str());
    }
  }
  return 0;
}
