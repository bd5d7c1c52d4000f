// peak_rss FD PROGRAM ARGS...: runs the program and writes its peak resident memory (KiB) and its
// wall time (seconds, from the fork that starts it to its end) to the file descriptor FD. The
// benchmarks start their children through it: a child forked straight from a benchmark process
// starts with that process's pages counted in its peak, so that a small child would report the
// benchmark's own memory; and timed here, a child's time holds neither the fork of the benchmark
// nor the start of this helper, which would add the same few milliseconds to every command.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss FD PROGRAM ARGS...\n");
    return 127;
  }
  const int report = std::atoi(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    close(report);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return 127;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%ld %.9f\n", long(ru.ru_maxrss), seconds);
  if (length <= 0 || write(report, line, size_t(length)) != ssize_t(length)) return 127;
  close(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
