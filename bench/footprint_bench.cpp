// Resident-size growth of the agent over many supervision passes, time-compressed: the agent's
// own start-up, light scheduler and passes (the product's code and libraries, linked as the
// agent is, with the simulated world's settings) with the waits between passes cut to a few
// milliseconds. It needs the simulated world running (sim-server, sim-router, the sim root's
// tools first in PATH); scripts/bench starts one and runs this in it.
//   footprint_bench PASSES LOG    the agent's own output (standard output and error) goes to LOG
// Prints VmRSS and anonymous memory after the first pass and at the end, and the growth per
// 100 passes as the least-squares slope over a sample taken every 20 passes in the second half
// (the first is warm-up: the allocator's pools and the dead-thread stack cache fill there, in
// steps of a page); the samples go to the log too.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/light_job.h"
#include "platform/background.h"
#include "state/settings.h"
#include "state/state.h"

namespace {

long FieldKiB(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

struct Sample {
  int pass;
  long rss;
  long anon;
};

Sample Take(int pass) {
  return {pass, FieldKiB("/proc/self/status", "VmRSS"), FieldKiB("/proc/self/smaps_rollup", "Anonymous")};
}

// Least-squares slope of value over pass, times 100.
double PerHundred(const std::vector<Sample>& samples, long Sample::*value) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    const double x = s.pass, y = static_cast<double>(s.*value);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : 100 * (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace monitor;
  const int passes = argc == 3 ? std::atoi(argv[1]) : 0;
  if (passes < 200) {
    std::fprintf(stderr, "usage: footprint_bench PASSES LOG (at least 200 passes, the first half warm-up)\n");
    return 2;
  }
  // The figures on the standard output as it was; the agent's lines into the log. Close-on-exec,
  // so no command the agent runs holds the figures' pipe.
  const int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int results = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (log < 0 || results < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) return 1;
  close(log);
  std::FILE* out = fdopen(results, "w");
  if (out == nullptr) return 1;
  timing.network_wait = std::chrono::milliseconds(10);
  timing.settle = std::chrono::milliseconds(0);
  timing.pass_pause = std::chrono::milliseconds(5);
  timing.mapping_retry = std::chrono::milliseconds(10);

  platform::FitProcessMemory();  // as the agent's process entry does
  agent::init();
  platform::Go([] { agent::StartLightScheduler(); });
  std::int64_t outage_pending = Network;
  agent::RunSupervisionPass(outage_pending);
  const Sample first = Take(1);
  std::vector<Sample> steady;
  for (int pass = 2; pass <= passes; ++pass) {
    agent::RunSupervisionPass(outage_pending);
    if (pass > passes / 2 && pass % 20 == 0) steady.push_back(Take(pass));
  }
  const Sample last = Take(passes);
  for (const auto& s : steady)
    std::fprintf(stderr, "footprint: pass %d VmRSS %ld KiB anonymous %ld KiB\n", s.pass, s.rss, s.anon);
  std::fprintf(
      out,
      "passes %d; this process: VmRSS %ld KiB after the first, %ld KiB after the last, peak %ld KiB; "
      "anonymous %ld KiB after the first, %ld KiB after the last\n",
      passes, first.rss, last.rss, FieldKiB("/proc/self/status", "VmHWM"), first.anon, last.anon);
  std::fprintf(out, "growth per 100 passes after pass %d: VmRSS %+.1f KiB, anonymous %+.1f KiB\n", passes / 2,
               PerHundred(steady, &Sample::rss), PerHundred(steady, &Sample::anon));
  std::fflush(out);
  // The light scheduler and the last pass's reports may still run: leave without unwinding them.
  std::_Exit(0);
}
