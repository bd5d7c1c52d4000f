/*
 * Runs external programs from tests, feeding their stdin and collecting stdout, stderr and the
 * exit status. RunTool does the work: it connects three pipes, spawns the program, serves all
 * three pipes from one poll loop until they are closed, and then reaps the child. The shell
 * helpers are thin layers over it. RanInChildProcess uses it to run the current test again in a
 * separate process under a time limit, with an environment variable telling the child that it is
 * the child.
 */
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace selvaro::testsupport {
namespace {

// Closes the descriptors it still holds.
struct Pipe {
  // -1 marks an end as closed, so CloseEnd can be called twice and the poll loop can tell which
  // ends are finished.
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the original descriptors out of the tool; dup2 clears the flag on the
    // copies it makes. If the tool inherited the write end of its own stdin, it would never see
    // end of input.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    CloseEnd(0);
    CloseEnd(1);
  }
  void CloseEnd(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
};

// Merges the overrides into the inherited environment, each name appearing once and in its first
// position. Inherited A=1, B=2 with overrides A=3, C=4 gives A=3, B=2, C=4.
std::vector<std::string> Environment(const ToolOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : options.env) {
    // Must look before the assignment below, which creates the entry.
    if (vars.find(name) == vars.end()) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers refer to the strings'
// own storage, so the vector must stay alive and unchanged until the spawn returns.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, const ToolOptions& options) {
  if (argv.empty()) throw std::invalid_argument("RunTool needs a program");
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // A copy, because the spawn call wants mutable char pointers and argv is const.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(options);
  std::vector<char*> rawArgs = Pointers(args);
  std::vector<char*> rawEnv = Pointers(env);
  // The tool starts with SIGPIPE at its default, whatever this process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, rawArgs[0], &actions, &attributes, rawArgs.data(), rawEnv.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns the error number itself, so rc is what gets described, not errno. The
  // Pipe destructors close the descriptors on this throw.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  // The child's ends have to be closed here. While this process held a write end of stdout or
  // stderr, reading would never reach end of file; while it held the read end of stdin, a tool
  // that quit would not show up as EPIPE.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  // A tool that stops reading its input must not kill the test with SIGPIPE: the signal is
  // blocked in this thread while we write, and one it raised is taken off again.
  sigset_t previousMask;
  // Done after the spawn, so the tool does not inherit the blocked signal.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  bool brokenPipe = false;

  const std::string input = options.input.value_or(std::string());
  // Our end of stdin does not block, so a tool that answers while it reads is never stuck
  // waiting for us to read its output.
  fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  // With no input the tool gets end of file on stdin at once.
  if (written == input.size()) in.CloseEnd(1);
  ToolResult result;
  char buffer[65536];
  // Ends when all three pipes are closed, not when the tool exits: a background process that still
  // holds the tool's stdout keeps the loop waiting.
  while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
    // poll skips negative descriptors and sets their revents to 0, so closed ends need no special
    // case.
    pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: when the reader has gone, poll reports an error and the
    // write then fails with EPIPE, which closes this end.
    if (fds[0].revents != 0) {
      const ssize_t n = write(in.fd[1], input.data() + written, input.size() - written);
      // A write may take part of the data. If 65536 of 100000 bytes go out, the next round
      // continues at offset 65536.
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno == EPIPE) brokenPipe = true;
      const bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
      // Closing after the last byte is what gives the tool its end of input. EAGAIN and EINTR
      // leave the end open for another round.
      if ((n < 0 && !retry) || written == input.size()) in.CloseEnd(1);
    }
    Pipe* readers[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, so any event leads to a read; a read of 0 bytes then
      // closes the end.
      if (fds[i + 1].revents == 0) continue;
      const ssize_t n = read(readers[i]->fd[0], buffer, sizeof buffer);
      if (n > 0)
        sinks[i]->append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        readers[i]->CloseEnd(0);
    }
  }
  // The blocked SIGPIPE is still pending and would be delivered as soon as the mask is restored,
  // so it is consumed first. The zero timeout returns at once if none is pending.
  if (brokenPipe) {
    const timespec now{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  int status = 0;
  // Waiting comes after the pipes are drained, since a tool blocked on a full output pipe could
  // not exit. A signal that interrupts the wait just repeats it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 stands for a tool that a signal ended, which has no exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ToolResult RunShell(const std::string& command, const ToolOptions& options) {
  return RunTool({"/bin/sh", "-c", command}, options);
}

// Returns stdout alone; the command's stderr and exit status are dropped.
std::string ShellOutput(const std::string& command, const ToolOptions& options) {
  return RunShell(command, options).out;
}

int ShellStatus(const std::string& command, const ToolOptions& options) { return RunShell(command, options).status; }

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. Empty text gives '',
// still one argument.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// False means the caller is the child and should go on with the test body; true means the child
// has run and its outcome is already recorded, so the caller should return. It needs a running
// test, whose name it reads from GoogleTest.
bool RanInChildProcess(std::chrono::seconds deadline, const std::vector<std::pair<std::string, std::string>>& env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // The child is told which test it runs, so that a test run so inside another is not run again.
  constexpr const char* kMarker = "SELVARO_TEST_CHILD";
  const char* marked = std::getenv(kMarker);
  // Compares the name, not just the presence of the marker, so a different test in a marked
  // process still starts its own child.
  if (marked != nullptr && name == marked) return false;
  ToolOptions options;
  options.env = env;
  options.env.emplace_back(kMarker, name);
  // TERM first (a deadlocked child ends by it, and timeout answers 124); KILL when it does not.
  const ToolResult r = RunTool({"timeout", "-k", "10", std::to_string(deadline.count()),
                                std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                               options);
  const std::string output = r.out + r.err;
  // 137 is 128 + 9, the status when KILL was needed.
  if (r.status == 124 || r.status == 137) {
    ADD_FAILURE() << name << " did not finish within " << deadline.count() << " s (a deadlock?); its output:\n"
                  << output;
    return true;
  }
  EXPECT_EQ(r.status, 0) << output;
  // Exit status 0 is not enough, because a filter that matches no test, or a skipped test, also
  // ends with 0; the summary must say that one test passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return true;
}

}  // namespace selvaro::testsupport
