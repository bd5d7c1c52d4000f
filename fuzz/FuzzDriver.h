// Shared guard for the fuzz targets: our own error family is an expected answer to bad input;
// anything else escaping a reader is a bug, so the target aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "security/base/SBErrors.h"

namespace selvaro::fuzz {

template <class F>
void Guarded(F&& body) {
  try {
    body();
  } catch (const ERadadeRadizavoError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
}

// Aborts with a message when a property the target checks does not hold.
[[noreturn]] void Fail(const char* what);

}  // namespace selvaro::fuzz
