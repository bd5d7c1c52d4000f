// Faults injected into the stand-in for one scope: SELVARO_WINCRYPT_FAULTS holds them ("fail.<call>
// = <code>" items separated by ";"), which this process and the tools it starts read.
#pragma once

#include <cstdlib>
#include <string>

namespace selvaro::testing {

class ScopedFaults {
 public:
  explicit ScopedFaults(const std::string& faults) { setenv("SELVARO_WINCRYPT_FAULTS", faults.c_str(), 1); }
  ~ScopedFaults() { unsetenv("SELVARO_WINCRYPT_FAULTS"); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace selvaro::testing
