// Runs a reference tool or the probe as a child process and reports its wall time and peak
// memory, so the process figures of a benchmark compare like with like.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selvaro::bench {

struct ChildResult {
  double seconds = 0;
  long maxRssKB = 0;
  int status = -1;
};

// Standard output goes to /dev/null.
inline ChildResult RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  ChildResult r;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The probe built beside this benchmark.
inline std::string ProbePath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return (std::filesystem::path(self).parent_path().parent_path() / "tools/selvaro-probe/selvaro-probe").string();
}

// Times the child per iteration (manual time) with its peak memory as counter peak_rss_MB.
inline void ReportChild(benchmark::State& state, const std::vector<std::string>& argv, int64_t bytes) {
  long peak = 0;
  for (auto _ : state) {
    ChildResult r = RunChild(argv);
    if (r.status != 0) {
      state.SkipWithError(("child failed: " + argv[0]).c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.maxRssKB);
  }
  state.counters["peak_rss_MB"] = double(peak) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

}  // namespace selvaro::bench
