/*
 * Ends the process through abort, which the handlers in Guarded cannot catch.
 */
#include "FuzzDriver.h"

namespace selvaro::fuzz {

void Fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace selvaro::fuzz
