// selvaro-probe: a command-line probe over the libraries, used by oracle tests and benchmarks.
#include "Probe.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

namespace selvaro::probe {

namespace {
struct Entry {
  std::string usage;
  Command command;
};
// A function-local static is built on first call, so a Registrar constructed during static
// initialization in another source file finds the map ready, whatever the initialization order.
std::map<std::string, Entry>& Commands() {
  static std::map<std::string, Entry> commands;
  return commands;
}
// Names registered twice: the probe refuses to run rather than pick one of them.
std::vector<std::string>& Duplicates() {
  static std::vector<std::string> duplicates;
  return duplicates;
}
}  // namespace

Registrar::Registrar(const char* name, const char* usage, Command command) {
  // On a repeated name emplace keeps the first entry and returns false. The name is only noted
  // here, because an exception thrown before main starts could not be caught there; main reports
  // it.
  if (!Commands().emplace(name, Entry{usage, std::move(command)}).second) Duplicates().push_back(name);
}

std::string ReadAllStdin() {
  std::ostringstream out;
  // Empty input sets failbit on out, but str() still returns an empty string.
  out << std::cin.rdbuf();
  return out.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteStdout(const void* data, size_t size) {
  if (size && std::fwrite(data, 1, size, stdout) != size) throw std::runtime_error("write failed");
}

}  // namespace selvaro::probe

int main(int argc, char** argv) {
  using namespace selvaro::probe;
  auto usage = [] {
    std::cerr << "usage: selvaro-probe COMMAND ...\n";
    for (auto& [name, entry] : Commands()) std::cerr << "  " << entry.usage << "\n";
    return 2;
  };
  // Checked before the lookup, so one duplicate blocks every command, not just the one affected.
  if (!Duplicates().empty()) {
    for (auto& name : Duplicates()) std::cerr << "selvaro-probe: command registered twice: " << name << "\n";
    return 2;
  }
  if (argc < 2) return usage();
  auto it = Commands().find(argv[1]);
  if (it == Commands().end()) return usage();
  try {
    // For "selvaro-probe asn1 dump x.der" the command gets {"dump", "x.der"}; with argc 2 the
    // range is empty.
    int rc = it->second.command(Args(argv + 2, argv + argc));
    std::fflush(stdout);
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "selvaro-probe " << argv[1] << ": " << e.what() << "\n";
    return 2;
  } catch (...) {
    std::cerr << "selvaro-probe " << argv[1] << ": unknown error\n";
    return 2;
  }
}
