// Shared guard for the fuzz targets: our own error family is an expected answer to bad input;
// anything else escaping a reader is a bug, so the target aborts.
#pragma once

#include <algorithm>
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

// For the readers that keep their input: loads `input` into `first` (our errors pass on to
// Guarded), checks that it saves to the very input and loads that again into `second`.
template <class T, class Input>
void LoadSavesInput(const Input& input, T& first, T& second) {
  first.LoadFromBuffer(input);
  const auto& saved = first.SaveToBuffer();
  if (!std::equal(saved.begin(), saved.end(), input.begin(), input.end())) Fail("saved bytes differ from the input");
  second.LoadFromBuffer(saved);
}

}  // namespace selvaro::fuzz
