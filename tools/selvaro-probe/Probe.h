// The probe's command registry: each ProbeXxx.cpp registers the commands of one area.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace selvaro {
class TElCertificateExtensions;
}

namespace selvaro::probe {

using Args = std::vector<std::string>;
// A command gets the words after its own name and returns the exit code. Throwing
// UsageError (or any exception) makes the probe print the message and exit with 2.
using Command = std::function<int(const Args&)>;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Registrar {
  Registrar(const char* name, const char* usage, Command command);
};

// Whole standard input, or a whole file, as bytes.
std::string ReadAllStdin();
std::string ReadFile(const std::string& path);
void WriteStdout(const void* data, size_t size);
inline void WriteStdout(const std::string& s) { WriteStdout(s.data(), s.size()); }

// A certificate's key usage as a comma-separated list of its bit names; empty without the extension.
std::string KeyUsageText(const TElCertificateExtensions& ext);

}  // namespace selvaro::probe
