/*
 * Checks the error classes, the message formatter and the filter that decides which exceptions
 * tolerant code may swallow. An error carries a message, a code, a supplementary code and
 * optionally the exception that caused it, and FormatErrorMessage builds message texts from typed
 * arguments. DefaultExceptionHandler takes an exception_ptr and returns true when the exception
 * must go on to the caller, false when it may be dropped.
 */
#include "security/base/SBErrors.h"

#include <gtest/gtest.h>

#include <ios>
#include <system_error>

#include "security/base/SBSharedResource.h"

namespace selvaro {
namespace {

TEST(Errors, PlainFormsKeepMessageAndCodes) {
  ERadadeRadizavoError onlyMessage("plain");
  EXPECT_STREQ(onlyMessage.what(), "plain");
  EXPECT_EQ(onlyMessage.ErrorCode(), 0);
  EXPECT_EQ(onlyMessage.SupplErrorCode(), 0);
  EXPECT_FALSE(onlyMessage.InnerException());

  ERadadeRadizavoError withSuppl(0xB1032, 17, "parse error");
  EXPECT_EQ(withSuppl.ErrorCode(), 0xB1032);
  EXPECT_EQ(withSuppl.SupplErrorCode(), 17);

  auto inner = std::make_exception_ptr(std::runtime_error("cause"));
  ERadadeRadizavoError withInner(5, "outer", inner);
  // Comparing exception_ptr values tests for the same exception object, not for equal text.
  EXPECT_EQ(withInner.InnerException(), inner);
  EXPECT_EQ(withInner.SupplErrorCode(), 0);
}

TEST(Errors, CodeSuffixForm) {
  auto e = ERadadeRadizavoError::WithCode("Login failed", -1);
  EXPECT_STREQ(e.what(), "Login failed (error code is -1)");
  EXPECT_EQ(e.ErrorCode(), -1);
  // The false argument leaves the suffix out of the text only; the code is still stored.
  auto quiet = ERadadeRadizavoError::WithCode("Login failed", 7, false);
  EXPECT_STREQ(quiet.what(), "Login failed");
  EXPECT_EQ(quiet.ErrorCode(), 7);
  EXPECT_EQ(MessageWithCode("Token error", 0x1B0), "Token error (error code is 432)");
}

TEST(Errors, AreaClassesAreCaughtAsTheRoot) {
  try {
    throw EElOIDError(3, "Invalid object identifier");
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_EQ(e.ErrorCode(), 3);
    EXPECT_STREQ(e.what(), "Invalid object identifier");
  }
}

TEST(ErrorFormat, FillsPlaceholdersInOrder) {
  struct Case {
    const char* format;
    std::initializer_list<FormatArg> args;
    const char* expected;
  };
  // Each placeholder takes the next argument, while "%%" prints a percent sign and takes none.
  // "%.8x" pads 0x1234 with zeros to 8 digits, "%X" prints -1 as its 32-bit pattern, and UTF-16
  // text comes out as UTF-8.
  const Case cases[] = {
      {"Unknown algorithm %s (%d)", {"sha9", 12}, "Unknown algorithm sha9 (12)"},
      {"code %d, then %s", {-7, std::u16string(u"\u00e7")}, "code -7, then \xc3\xa7"},
      {"handle %.8x", {0x1234}, "handle 00001234"},
      {"rv %X", {-1}, "rv FFFFFFFF"},
      {"%d%% done", {50}, "50% done"},
      {"%d of %d of %d of %d", {1, 2, 3, 4}, "1 of 2 of 3 of 4"},
      // A raise site that gives too few or mismatched arguments keeps the placeholder text.
      {"missing %s and %d", {"x"}, "missing x and %d"},
      {"kind %d", {"text"}, "kind %d"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorMessage(c.format, c.args), c.expected) << c.format;
  ERadadeRadizavoError e(0x5002, 9, FormatErrorMessage("Tag %d at %s", {48, "offset 3"}));
  EXPECT_STREQ(e.what(), "Tag 48 at offset 3");
  EXPECT_EQ(e.SupplErrorCode(), 9);
}

// Wraps any copyable value in an exception_ptr without throwing it, which is why even a plain int
// can be tried. True means the exception is to be passed on.
template <class E>
bool Filter(E e) {
  return DefaultExceptionHandler(std::make_exception_ptr(std::move(e)));
}

TEST(ExceptionFilter, PassesFatalKindsOnAndDropsTheRest) {
  EXPECT_TRUE(Filter(std::bad_alloc()));
  EXPECT_TRUE(Filter(std::bad_cast()));
  EXPECT_TRUE(Filter(EElDivByZero("integer division by zero")));
  EXPECT_TRUE(Filter(EElZeroDivide("floating-point division by zero")));
  EXPECT_TRUE(Filter(EElStackOverflow("stack")));
  EXPECT_TRUE(Filter(EElAssertionFailed("assert")));
  EXPECT_TRUE(Filter(EElAbstractError("abstract")));
  EXPECT_TRUE(Filter(EElInvalidPointer("pointer")));
  EXPECT_TRUE(Filter(EElIntfCastError("interface")));
  EXPECT_TRUE(Filter(42));  // not an exception object at all

  // Library, conversion, I/O and math errors may be dropped. The two division errors above are
  // passed on, although the general math error is not.
  EXPECT_FALSE(Filter(ERadadeRadizavoError("security")));
  EXPECT_FALSE(Filter(EElOIDError("oid")));
  EXPECT_FALSE(Filter(EConvertError("conversion")));
  EXPECT_FALSE(Filter(std::ios_base::failure("io")));
  EXPECT_FALSE(Filter(std::system_error(std::make_error_code(std::errc::io_error))));
  EXPECT_FALSE(Filter(EElMathException("math")));

  // The calling convention of tolerant code.
  auto tolerant = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // The bare throw rethrows the original exception with its type intact, and it must run while
      // the catch block is still active.
      if (DefaultExceptionHandler(std::current_exception())) throw;
      return false;  // the fallback
    }
    return true;
  };
  EXPECT_FALSE(tolerant([] { throw ERadadeRadizavoError("swallowed"); }));
  EXPECT_THROW(tolerant([] { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(ExceptionFilter, BaseHandlerPassesEverything) {
  // The base class makes no exception for library errors; dropping them is what the standard
  // handler adds.
  TElCustomExceptionHandler base;
  EXPECT_TRUE(base.HandleException(std::make_exception_ptr(ERadadeRadizavoError("x"))));
}

TEST(ExceptionFilter, DefaultHandlerIsOneRegisteredObject) {
  TElCustomExceptionHandler& first = GetDefaultExceptionHandler();
  EXPECT_TRUE(IsGlobalObjectRegistered(&first));
  // Counted after the first call, which may itself create and register the handler. A second call
  // must return the same object and add nothing.
  const size_t registered = GlobalObjectCount();
  EXPECT_EQ(&GetDefaultExceptionHandler(), &first);
  EXPECT_EQ(GlobalObjectCount(), registered);
  EXPECT_NE(dynamic_cast<TElStandardExceptionHandler*>(&first), nullptr);
}

}  // namespace
}  // namespace selvaro
