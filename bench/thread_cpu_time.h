#pragma once
// This thread's processor time, for benchmarks that set a rate beside a
// reference rate measured in the same run: on a shared machine the time the
// scheduler gives to other work counts against neither side of the ratio.

#include <sys/resource.h>

#include <ctime>

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time in a getrusage or wait4 record, in seconds.
inline double rusage_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
