// peak_rss FD PROGRAM ARGS...: runs the program and writes its peak resident memory (KiB) to the
// file descriptor FD. The benchmarks start their children through it: a child forked straight
// from a benchmark process starts with that process's pages counted in its peak, so that a small
// child would report the benchmark's own memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss FD PROGRAM ARGS...\n");
    return 127;
  }
  const int report = std::atoi(argv[1]);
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
  const std::string line = std::to_string(ru.ru_maxrss) + "\n";
  if (write(report, line.data(), line.size()) != ssize_t(line.size())) return 127;
  close(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
