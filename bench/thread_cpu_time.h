#pragma once
// This thread's processor time, for benchmarks that set a rate beside a
// reference rate measured in the same run: on a shared machine the time the
// scheduler gives to other work counts against neither side of the ratio.

#include <ctime>

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
