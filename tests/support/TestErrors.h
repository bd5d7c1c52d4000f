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

// The refusal a canonical form raises where a save raises saveRefusal: the same fault of the same
// node, said of the form ("Cannot canonicalize the ...") since nothing is saved. A refusal that
// names no action (a namespace error) reads the same on both roads.
inline std::string CanonicalFormRefusal(std::string_view saveRefusal) {
  constexpr std::string_view save = "Cannot save ";
  if (saveRefusal.substr(0, save.size()) != save) return std::string(saveRefusal);
  return "Cannot canonicalize " + std::string(saveRefusal.substr(save.size()));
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
