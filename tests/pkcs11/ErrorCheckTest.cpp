// The checks of what a call raised, as every token test uses them: the PKCS#11 error classes are
// told apart and code and text each count, so a test expecting one refusal cannot pass on another.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "P11TestSupport.h"
#include "security/pkcs11/SBPKCS11Base.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"

namespace selvaro {
namespace {

using namespace p11test;

void RaiseModuleError() { throw EElPKCS11ModuleError(-1, "no module"); }
void RaiseProviderError() { throw EElPKCS11CryptoProviderError(88067, "Unsupported operation"); }
void RaiseWrongPin() { PKCS11CheckError(fiC_Login, 0xA0); }

TEST(TokenErrorChecks, ClassCodeAndTextEachCount) {
  ExpectError<EElPKCS11ModuleError>(RaiseModuleError, -1, "no module");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElPKCS11Error>(RaiseModuleError, -1, "no module"), "no module");
  // A provider error is a crypto provider error, not a PKCS#11 error.
  ExpectError<EElCryptoProviderError>(RaiseProviderError, 88067, "Unsupported operation");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElPKCS11Error>(RaiseProviderError, 88067, "Unsupported operation"),
                          "Unsupported operation");
  ExpectError<EElPKCS11Error>(RaiseWrongPin, 0xA0, "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElPKCS11Error>(RaiseWrongPin, 0xA1, "PKCS#11 error CKR_PIN_INCORRECT in function C_Login"),
                          "ErrorCode");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElPKCS11Error>(RaiseWrongPin, 0xA0, "PKCS#11 error CKR_PIN_INCORRECT in function C_SetPIN"),
                          "C_SetPIN");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElPKCS11Error>([] {}, 0xA0, "PKCS#11 error CKR_PIN_INCORRECT in function C_Login"),
                          "no error raised");
}

TEST(TokenErrorChecks, ErrorCodeOfAndMessageOf) {
  std::string text;
  EXPECT_EQ(ErrorCodeOf<EElPKCS11Error>(RaiseWrongPin, &text), 0xA0);
  EXPECT_EQ(text, "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
  EXPECT_NONFATAL_FAILURE(ErrorCodeOf<EElPKCS11Error>([] {}), "no error raised");
  // MessageOf takes any class, and has words of its own for no error at all.
  EXPECT_EQ(MessageOf(RaiseModuleError), "no module");
  EXPECT_EQ(MessageOf(RaiseProviderError), "Unsupported operation");
  EXPECT_EQ(MessageOf([] {}), "(no error)");
}

}  // namespace
}  // namespace selvaro
