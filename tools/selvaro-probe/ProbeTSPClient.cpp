#include "ProbeTSPClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

extern char** environ;

namespace selvaro::probe {

namespace {

// A reply is a status and a token with a few certificates: far below this.
constexpr size_t kMaxReply = 1 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : FFd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return FFd; }
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

// Runs the command with input on its stdin; its stdout in output. False when it cannot start,
// does not end with 0, or says too much; its stderr goes to ours.
bool RunCommand(const std::string& command, const ByteArray& input, ByteArray& output) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  Descriptor childIn(toChild[0]), ourIn(toChild[1]);
  if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
  Descriptor ourOut(fromChild[0]), childOut(fromChild[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
  // The command starts with SIGPIPE at its default, whatever we do with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string shell = "/bin/sh", flag = "-c", text = command;
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  childIn.Close();
  childOut.Close();

  // A command that stops reading must not end the probe with SIGPIPE: ignored while we write.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  fcntl(ourIn.Get(), F_SETFL, fcntl(ourIn.Get(), F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  bool tooLong = false;
  if (input.empty()) ourIn.Close();
  uint8_t buffer[16384];
  while (ourIn.Get() >= 0 || ourOut.Get() >= 0) {
    pollfd fds[2] = {{ourIn.Get(), POLLOUT, 0}, {ourOut.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = write(ourIn.Get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) ourIn.Close();
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(ourOut.Get(), buffer, sizeof buffer);
      if (n > 0 && output.size() + static_cast<size_t>(n) <= kMaxReply) {
        output.insert(output.end(), buffer, buffer + n);
      } else if (n > 0) {
        tooLong = true;
        ourOut.Close();
      } else if (n == 0 || errno != EINTR) {
        ourOut.Close();
      }
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !tooLong && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int32_t TCommandTSPClient::Timestamp(const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                                     ByteArray& replyCMS) {
  serverResult = 0;
  failureInfo = 0;
  replyCMS.clear();
  const ByteArray request = CreateRequest(hashedData);
  ByteArray reply;
  if (!RunCommand(FCommand, request, reply)) {
    std::cerr << "time-stamp command failed: " << FCommand << "\n";
    return SB_TSP_ERROR_GENERAL_ERROR;
  }
  return ProcessReply(reply, hashedData, serverResult, failureInfo, replyCMS);
}

}  // namespace selvaro::probe
