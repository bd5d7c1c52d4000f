#include "security/base/SBErrors.h"

#include <gtest/gtest.h>

namespace selvaro {
namespace {

TEST(Errors, CodeSuffixForm) {
  auto e = ERadadeRadizavoError::WithCode("Login failed", -1);
  EXPECT_STREQ(e.what(), "Login failed (error code is -1)");
  EXPECT_EQ(e.ErrorCode(), -1);
  auto quiet = ERadadeRadizavoError::WithCode("Login failed", 7, false);
  EXPECT_STREQ(quiet.what(), "Login failed");
  EXPECT_EQ(quiet.ErrorCode(), 7);
}

}  // namespace
}  // namespace selvaro
