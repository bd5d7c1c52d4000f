// The security layer's error family and the exception filter used by tolerant code.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

namespace selvaro {

// One argument of a message format text: %s takes a string (UTF-8 or UTF-16), %d an integer in
// decimal, %x / %X an integer in hexadecimal (optionally with a width or precision, "%.8x").
class FormatArg {
 public:
  template <class T>
    requires std::is_integral_v<T>
  FormatArg(T v) : FValue(static_cast<int64_t>(v)) {}
  FormatArg(std::string_view v) : FValue(std::string(v)) {}
  FormatArg(const std::string& v) : FValue(v) {}
  FormatArg(const char* v) : FValue(std::string(v ? v : "")) {}
  FormatArg(std::u16string_view v);
  FormatArg(const std::u16string& v) : FormatArg(std::u16string_view(v)) {}
  FormatArg(const char16_t* v) : FormatArg(std::u16string_view(v ? v : u"")) {}

  const std::variant<int64_t, std::string>& Value() const { return FValue; }

 private:
  std::variant<int64_t, std::string> FValue;
};

// Fills the placeholders of a format text in order (printf style: %s, %d, %u, %x, %X with flags,
// width and precision; %% is a percent sign). A placeholder without a matching argument, or of
// the wrong kind, is left as written, so a bad raise site never loses its message.
std::string FormatErrorMessage(std::string_view format, std::initializer_list<FormatArg> args);

// message + " (error code is " + code + ")", the suffix of the token and store errors.
std::string MessageWithCode(std::string_view message, int32_t code);

// Root of every error the security layer raises. what() is the UTF-8 message.
// The format forms are spelled: ERadadeRadizavoError(code, FormatErrorMessage(fmt, {a, b}))
// and ERadadeRadizavoError(code, suppl, FormatErrorMessage(fmt, {a})); the appending form is
// WithCode (or MessageWithCode for the area classes).
class ERadadeRadizavoError : public std::exception {
 public:
  explicit ERadadeRadizavoError(std::string aMessage);
  ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage);
  ERadadeRadizavoError(int32_t aErrorCode, int32_t aSupplErrorCode, std::string aMessage);
  ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage, std::exception_ptr innerException);

  // The "Message (error code is N)" form; with insertCodeToErrorMessage false the message stays
  // as it is but the code is still set.
  static ERadadeRadizavoError WithCode(std::string message, int32_t code, bool insertCodeToErrorMessage = true);

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }
  int32_t SupplErrorCode() const noexcept { return FSupplErrorCode; }
  std::exception_ptr InnerException() const noexcept { return FInnerException; }

 protected:
  std::string FMessage;
  int32_t FErrorCode = 0;
  int32_t FSupplErrorCode = 0;
  std::exception_ptr FInnerException;
};


// Declares an error class directly under Parent that adds nothing of its own.
#define SELVARO_DECLARE_ERROR(Name, Parent) \
  class Name : public Parent {              \
   public:                                  \
    using Parent::Parent;                   \
    Name(const Parent& e) : Parent(e) {}    \
  }

SELVARO_DECLARE_ERROR(EElUnicodeError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElOIDError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElCharsetError, ERadadeRadizavoError);

// Errors outside the family (big integers, charset conversion), as the design has them.
class EElMathException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EPlConvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The general conversion error: text that is no number, hex text with a foreign character,
// a date or time field out of range. Not in the family; tolerant code swallows it.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fatal run-time failures that tolerant code must never swallow. Out of memory is
// std::bad_alloc and an invalid type or interface cast is std::bad_cast; the rest are ours.
class EElFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
#define SELVARO_DECLARE_FATAL(Name)         \
  class Name : public EElFatalError {       \
   public:                                  \
    using EElFatalError::EElFatalError;     \
  }
SELVARO_DECLARE_FATAL(EElStackOverflow);
SELVARO_DECLARE_FATAL(EElAssertionFailed);
SELVARO_DECLARE_FATAL(EElAbstractError);
SELVARO_DECLARE_FATAL(EElDivByZero);       // integer division by zero
SELVARO_DECLARE_FATAL(EElZeroDivide);      // floating-point division by zero
SELVARO_DECLARE_FATAL(EElInvalidPointer);
SELVARO_DECLARE_FATAL(EElIntfCastError);
#undef SELVARO_DECLARE_FATAL

// Decides, for tolerant code, whether a caught exception is passed on (true) or dropped.
class TElCustomExceptionHandler {
 public:
  virtual ~TElCustomExceptionHandler() = default;
  // Passes everything on.
  virtual bool HandleException(const std::exception_ptr& e);
};

// Passes on the fatal run-time kinds (and anything that is not a std::exception); drops the rest.
class TElStandardExceptionHandler : public TElCustomExceptionHandler {
 public:
  bool HandleException(const std::exception_ptr& e) override;
};

// The process's one standard handler, made on first use and held by the global registry.
TElCustomExceptionHandler& GetDefaultExceptionHandler();

// True when e must be raised again by tolerant code. Use inside catch (...) as
//   if (DefaultExceptionHandler(std::current_exception())) throw;
bool DefaultExceptionHandler(const std::exception_ptr& e);

}  // namespace selvaro
