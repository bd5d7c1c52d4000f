// Running an outside tool (openssl, xmllint, python3, the probe) and collecting what it printed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace selvaro::testsupport {

struct ToolOptions {
  std::optional<std::string> input;                          // written to the tool's stdin, then closed
  std::vector<std::pair<std::string, std::string>> env;     // added to (or replacing in) our environment
};

struct ToolResult {
  int status = -1;   // the exit status; -1 when the tool did not exit by itself (a signal)
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs argv[0] (looked up on PATH) with the arguments; stdin is empty unless options.input is set.
// Throws std::runtime_error when the tool cannot be started at all.
ToolResult RunTool(const std::vector<std::string>& argv, const ToolOptions& options = {});

// The same for a /bin/sh command line (pipes, redirections).
ToolResult RunShell(const std::string& command, const ToolOptions& options = {});

// What a /bin/sh command line printed on stdout (its status is not looked at).
std::string ShellOutput(const std::string& command, const ToolOptions& options = {});
// The exit status of a /bin/sh command line, its output thrown away.
int ShellStatus(const std::string& command, const ToolOptions& options = {});

// One shell word: the text in single quotes, with its own single quotes escaped.
std::string ShellQuote(const std::string& text);

// Runs the test now running again, alone, in a child process of this test program with env added
// to its environment, ended when it has not finished within deadline: true in the parent, once
// the child's verdict is recorded as this test's (a child that did not finish fails it, saying
// so), false in the child, which goes on with the test. A test that could hang runs so: a deadlock
// fails the test instead of holding up the suite.
bool RanInChildProcess(std::chrono::seconds deadline, const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace selvaro::testsupport
