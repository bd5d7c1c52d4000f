#include "security/base/SBErrors.h"

#include <cstdio>
#include <stdexcept>

namespace selvaro {

ERadadeRadizavoError::ERadadeRadizavoError(std::string aMessage) : FMessage(std::move(aMessage)) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, int32_t aSupplErrorCode, std::string aMessage)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode), FSupplErrorCode(aSupplErrorCode) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage,
                                           std::exception_ptr innerException)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode), FInnerException(std::move(innerException)) {}

ERadadeRadizavoError ERadadeRadizavoError::WithCode(std::string message, int32_t code,
                                                    bool insertCodeToErrorMessage) {
  if (insertCodeToErrorMessage) message += " (error code is " + std::to_string(code) + ")";
  return ERadadeRadizavoError(code, std::move(message));
}

}  // namespace selvaro
