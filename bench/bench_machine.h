// What the machine was doing while a benchmark ran. Timings share the
// machine with whatever else runs on it: the load average tells how far to
// trust them, and process CPU time against wall time shows how many cores a
// run really had.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <ctime>

namespace tamrel::bench {

// The one-minute load average, 0 where the system does not say.
inline double load_average() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// CPU seconds of every thread of the process.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The process's peak resident memory in MB.
inline double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace tamrel::bench
