// Checking the error a call raises: its class, its code and its message text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "security/base/SBErrors.h"

namespace selvaro::testsupport {

// Fails the test unless call raises an E whose code is `code` and whose what() is `message`.
// An error of another class fails too, with its text, instead of escaping the test.
template <class E = ERadadeRadizavoError, class Call>
void ExpectError(Call&& call, int32_t code, std::string_view message) {
  try {
    call();
  } catch (const E& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
    EXPECT_EQ(std::string_view(e.what()), message);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.what();
    return;
  }
  ADD_FAILURE() << "no error raised, expected \"" << message << "\"";
}

// The code of the E that call raised; the test fails (and -12345 comes back) when there was none.
// With `message`, the error's text is stored there too.
template <class E = ERadadeRadizavoError, class Call>
int32_t ErrorCodeOf(Call&& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const E& e) {
    if (message != nullptr) *message = e.what();
    return e.ErrorCode();
  }
  ADD_FAILURE() << "no error raised";
  return -12345;
}

// The text of whatever std::exception call raised, or "(no error)".
inline std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace selvaro::testsupport
