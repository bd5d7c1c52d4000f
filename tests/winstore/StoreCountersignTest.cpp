// The probe's countersign with a store certificate: the counter-signature made through the CSP key
// and through the key storage key verifies with xmlsec1, and the portal's signature stays valid.
#include <gtest/gtest.h>

#include "tests/crypto/ProviderTestSupport.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro::testing {
namespace {

TEST(StoreCountersign, EachStoreKeyCounterSignsWhatXmlsecVerifies) {
  TempDir dir;
  const std::string store = dir.File("store");
  ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + store + " " SELVARO_CERTSTORE), 0);
  ToolOptions env;
  env.env.push_back({"SELVARO_WINCRYPT_HOME", store});
  const std::string list = RunShell(std::string(SELVARO_PROBE) + " store list", env).out;
  const std::string fixtures = std::string(SELVARO_FIXTURES_DIR) + "/countersign/";
  for (const char* kind : {"csp", "ksp"}) {
    SCOPED_TRACE(kind);
    const std::string cn = std::string(kind) == "csp" ? "Signer CSP" : "Signer KSP";
    const size_t at = list.find("\t" + cn + "\t");
    ASSERT_NE(at, std::string::npos) << list;
    const size_t lineStart = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
    const std::string index = list.substr(lineStart, at - lineStart);
    const std::string out = dir.File(std::string(kind) + ".xml");
    ToolResult signedDoc = RunShell(std::string(SELVARO_PROBE) + " countersign --store " + index + " " + fixtures +
                                        "service.xml " + out,
                                    env);
    ASSERT_EQ(signedDoc.status, 0) << signedDoc.err;
    EXPECT_EQ(ShellStatus(XmlsecVerifyCommand(out, "Counter_Signature_1", store + "/" + kind + ".cert.pem")), 0);
    EXPECT_NE(ShellStatus(XmlsecVerifyCommand(out, "Counter_Signature_1", fixtures + "portal.pem")), 0);
    EXPECT_EQ(ShellStatus(XmlsecVerifyCommand(out, "Signature_1", fixtures + "portal.pem")), 0);
  }
  // A certificate that is not there, or without a key, ends with 2 and writes nothing.
  const std::string none = dir.File("none.xml");
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " countersign --store 7 " + fixtures + "service.xml " + none, env).status, 2);
  EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace selvaro::testing
