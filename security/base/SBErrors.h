// The security layer's error family and the exception filter used by tolerant code.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace selvaro {

// Root of every error the security layer raises. what() is the UTF-8 message.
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

}  // namespace selvaro
