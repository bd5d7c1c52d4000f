// Runs a reference tool and the probe as child processes and reports their wall times and peak
// memory, so the process figures of a benchmark compare like with like.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace selvaro::bench {

struct ChildResult {
  double seconds = 0;
  long maxRssKB = 0;
  int status = -1;
};

// The helper built beside the benchmarks that reports a child's own peak memory; empty when it
// is missing.
inline std::string PeakRssPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  const std::filesystem::path helper = std::filesystem::path(self).parent_path() / "peak_rss";
  return std::filesystem::exists(helper) ? helper.string() : std::string();
}

// Standard output goes to /dev/null, or into `output` when one is given; `env` holds
// NAME=VALUE settings added to the child's environment. The child runs through peak_rss when it
// is built: a process forked from this one would count this one's pages in its peak. peak_rss
// also times the child itself, from its own fork to the child's end; only without it is the
// time taken here, start of the helper included.
inline ChildResult RunChild(const std::vector<std::string>& argv, std::string* output = nullptr,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  static const std::string helper = PeakRssPath();
  int report[2] = {-1, -1};
  if (!helper.empty() && pipe(report) != 0) return {};
  std::vector<std::string> full;
  if (!helper.empty()) full = {helper, std::to_string(report[1])};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (output && pipe(fds) != 0) return {};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (report[0] >= 0) close(report[0]);
    int sink = output ? fds[1] : open("/dev/null", O_WRONLY);
    if (sink >= 0) dup2(sink, 1);
    if (output) {
      close(fds[0]);
      close(fds[1]);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output) {
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output->append(buf, size_t(n));
    close(fds[0]);
  }
  if (report[1] >= 0) close(report[1]);
  ChildResult r;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKB = ru.ru_maxrss;
  if (report[0] >= 0) {
    char line[64] = {};
    const ssize_t got = read(report[0], line, sizeof line - 1);
    close(report[0]);
    long kb = 0;
    double seconds = 0;
    const int fields = got > 0 ? std::sscanf(line, "%ld %lf", &kb, &seconds) : 0;
    r.maxRssKB = fields >= 1 ? kb : 0;
    if (fields == 2) r.seconds = seconds;
  }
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

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One command's runs within a benchmark: its wall times and its highest peak memory.
struct Runs {
  std::vector<double> times;
  long peak = 0;
};

// Runs the commands in turn, one of each per iteration; the first one's time is the manual time.
// False when one fails: the benchmark is skipped with that command's failure text.
inline bool RunInTurn(benchmark::State& state, const std::vector<std::function<ChildResult()>>& commands,
                      const std::vector<std::string>& failures, std::vector<Runs>& runs) {
  runs.assign(commands.size(), Runs{});
  for (auto _ : state) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const ChildResult r = commands[k]();
      if (r.status != 0) {
        state.SkipWithError(failures[k].c_str());
        return false;
      }
      if (k == 0) state.SetIterationTime(r.seconds);
      runs[k].times.push_back(r.seconds);
      runs[k].peak = std::max(runs[k].peak, r.maxRssKB);
    }
  }
  return !runs.empty() && !runs[0].times.empty();
}

// Runs ours and the reference tool alternately, one of each per iteration, so that both meet
// the machine in the same state (on a virtual machine the first touch of fresh memory can cost
// more than the work itself, and varies from run to run). Manual time is ours. Counters: the
// median and the fastest run of each, the ratios ours / theirs of both, and the peak-memory
// ratio when ours ran as a child; the same figures are printed as one line after the iterations.
// Ours is any run that reports a ChildResult: a child process, or work done in this process
// (its time only; peak memory 0).
template <class Ours>
void ReportPairOf(benchmark::State& state, const std::string& what, Ours&& ours, const std::vector<std::string>& theirs,
                  int64_t bytes) {
  std::vector<Runs> runs;
  if (!RunInTurn(state, {std::function<ChildResult()>(ours), [&theirs] { return RunChild(theirs); }},
                 {"ours failed: " + what, "child failed: " + theirs[0]}, runs))
    return;
  const std::vector<double>& oursTimes = runs[0].times;
  const std::vector<double>& theirsTimes = runs[1].times;
  const long oursPeak = runs[0].peak, theirsPeak = runs[1].peak;
  const double oursMedian = Median(oursTimes), theirsMedian = Median(theirsTimes);
  const double oursMin = *std::min_element(oursTimes.begin(), oursTimes.end());
  const double theirsMin = *std::min_element(theirsTimes.begin(), theirsTimes.end());
  state.counters["ours_median_ms"] = oursMedian * 1e3;
  state.counters["ref_median_ms"] = theirsMedian * 1e3;
  state.counters["time_ratio_median"] = oursMedian / theirsMedian;
  state.counters["time_ratio_fastest"] = oursMin / theirsMin;
  // Milliseconds per MB of document: equal across sizes when the time is linear in the size.
  state.counters["ours_ms_per_MB"] = oursMedian * 1e3 / (double(bytes) / (1024.0 * 1024.0));
  const bool peaks = oursPeak > 0 && theirsPeak > 0;
  if (peaks) state.counters["rss_ratio"] = double(oursPeak) / double(theirsPeak);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  std::printf("%s: ours / %s time = %.2f (medians), %.2f (fastest runs); ours %.1f ms per MB", what.c_str(),
              theirs[0].c_str(), oursMedian / theirsMedian, oursMin / theirsMin,
              oursMedian * 1e3 / (double(bytes) / (1024.0 * 1024.0)));
  if (peaks)
    std::printf("; peak memory = %.2f (%.0f / %.0f MB)", double(oursPeak) / double(theirsPeak),
                double(oursPeak) / 1024.0, double(theirsPeak) / 1024.0);
  std::printf("\n");
}

// Both as child processes.
inline void ReportPair(benchmark::State& state, const char* what, const std::vector<std::string>& ours,
                       const std::vector<std::string>& theirs, int64_t bytes) {
  ReportPairOf(state, what, [&ours] { return RunChild(ours); }, theirs, bytes);
}

// An enveloping RSA-SHA256 signature that xmlsec1 makes over the Object whose Id is referenced:
// objects writes the Objects into the template, folder takes the template and the signed
// document. The signed document's path; empty when xmlsec1 could not sign it.
inline std::filesystem::path SignedByXmlsec1(const std::filesystem::path& folder, const std::string& key,
                                             const std::string& referenced,
                                             const std::function<void(std::ostream&)>& objects) {
  const std::filesystem::path templ = folder / "template.xml", out = folder / "signed.xml";
  {
    std::ofstream t(templ, std::ios::binary);
    t << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
         "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"#"
      << referenced
      << "\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
         "<ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue></ds:SignatureValue>";
    objects(t);
    t << "</ds:Signature>\n";
  }
  const ChildResult r = RunChild({"xmlsec1", "--sign", "--privkey-pem", key, "--id-attr:Id", "Object", "--output",
                                  out.string(), templ.string()});
  std::filesystem::remove(templ);
  return r.status == 0 ? out : std::filesystem::path();
}

// The probe's xmldsig verify of a document xmlsec1 signed (empty when it could not), beside
// xmlsec1 --verify with the same certificate.
inline void ReportVerifyBesideXmlsec1(benchmark::State& state, const char* what, const std::filesystem::path& file,
                                      const std::string& cert) {
  if (file.empty()) {
    state.SkipWithError("xmlsec1 could not sign the document");
    return;
  }
  ReportPair(state, what, {ProbePath(), "xmldsig", "verify", file.string(), "--cert", cert},
             {"xmlsec1", "--verify", "--pubkey-cert-pem", cert, "--id-attr:Id", "Object", file.string()},
             int64_t(std::filesystem::file_size(file)));
}

}  // namespace selvaro::bench
