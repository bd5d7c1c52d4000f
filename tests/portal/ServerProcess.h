// Starts a Python test server as a child process and reads the port it listens on from its first
// line of output ("PORT <n>"). The server is stopped when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ; passing it to posix_spawn gives the child the
// parent's environment.
extern char** environ;

namespace selvaro::testing {

class TServerProcess {
 public:
  explicit TServerProcess(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<std::string> argv{"/usr/bin/python3"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> rawArgv;
    // These pointers refer into the strings of argv, so argv must stay unchanged until posix_spawn
    // has returned.
    for (auto& a : argv) rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    const int rc = posix_spawn(&FPid, rawArgv[0], &actions, nullptr, rawArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading. Otherwise a child that exits without
    // printing would never produce an end of file, and fgets would block forever.
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      throw std::runtime_error("could not start the test server");
    }
    FOutput = fdopen(pipeFds[0], "r");
    char line[128] = {0};
    // "PORT 8123" sets FPort to 8123. The destructor does not run when a constructor throws, so
    // Stop() is called by hand to end the child and close the pipe.
    if (!FOutput || !fgets(line, sizeof line, FOutput) || sscanf(line, "PORT %d", &FPort) != 1) {
      Stop();
      throw std::runtime_error("the test server did not report its port");
    }
  }
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  int Port() const { return FPort; }
  std::string BaseURL(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(FPort) + "/";
  }

 private:
  // Copes with a half-built object, since each resource is released only if it was acquired and is
  // then marked as gone. waitpid blocks until the child has ended and reaps it, so no zombie
  // remains.
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int status = 0;
      waitpid(FPid, &status, 0);
      FPid = -1;
    }
    if (FOutput) {
      fclose(FOutput);
      FOutput = nullptr;
    }
  }

  pid_t FPid = -1;
  // Stays open as long as the server runs: with the read end closed, a later write by the server
  // to its standard output would fail.
  FILE* FOutput = nullptr;
  int FPort = 0;
};

// A loopback port that was free a moment ago and has nobody listening: connecting to it is refused.
inline int RefusingLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname then
  // writes the chosen port back into address.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

}  // namespace selvaro::testing
