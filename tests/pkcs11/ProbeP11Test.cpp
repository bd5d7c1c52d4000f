// The probe's p11 commands against SoftHSM2 and openssl.
#include <gtest/gtest.h>

#include "P11TestSupport.h"

namespace selvaro {
namespace {

using namespace p11test;

std::string Probe(const std::string& args, int* status) {
  return RunCommand(std::string(SELVARO_PROBE) + " p11 " + args + " 2>&1", status);
}

TEST(ProbeP11, SignEqualsOpensslAndWrongPinFails) {
  TokenCopy token;
  TempDir dir;
  std::string data = (dir.Path() / "data.txt").string();
  std::ofstream(data) << "imzalanacak metin\n";
  std::string module = std::string(kSoftHsm) + " --token '" + kTokenLabel + "'";
  int status = -1;
  std::string signature = RunCommand(std::string(SELVARO_PROBE) + " p11 sign " + module + " --pin 1234 --id 01 '" +
                                         data + "'",
                                     &status);
  ASSERT_EQ(status, 0);
  std::string expected =
      RunCommand("openssl dgst -sha256 -sign '" + token.Work("signer.key").string() + "' '" + data + "'");
  EXPECT_EQ(signature, expected);
  EXPECT_EQ(signature.size(), 256u);

  std::string out = Probe("sign " + module + " --pin 9999 --id 01 '" + data + "'", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
  EXPECT_EQ(out.find("9999"), std::string::npos);
  // A certificate without a key cannot sign.
  Probe("sign " + module + " --pin 1234 --id 03 '" + data + "'", &status);
  EXPECT_EQ(status, 1);
}

TEST(ProbeP11, ObjectsShowPrivateKeysOnlyAfterLogin) {
  TokenCopy token;
  int status = -1;
  std::string before = Probe(std::string("objects ") + kSoftHsm + " --token '" + kTokenLabel + "'", &status);
  ASSERT_EQ(status, 0) << before;
  std::string after = Probe(std::string("objects ") + kSoftHsm + " --token '" + kTokenLabel + "' --pin 1234", &status);
  ASSERT_EQ(status, 0) << after;
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(before, "private-key\t"), 0u);
  EXPECT_EQ(count(after, "private-key\t"), 2u);
  EXPECT_EQ(count(after, "certificate\tid=01\tlabel=imzaci"), 1u);
  Probe("objects /nonexistent/module.so --token x", &status);
  EXPECT_EQ(status, 2);
}

// The counter-signature made on the token equals the one made with the same key from its file: the
// signing time is fixed and PKCS#1 v1.5 signatures are deterministic, so the files are identical.
TEST(ProbeP11, CountersignOnTheTokenEqualsTheKeyFileSignature) {
  TokenCopy token;
  TempDir dir;
  std::string in = std::string(SELVARO_FIXTURES_DIR) + "/countersign/service.xml";
  std::string onToken = (dir.Path() / "token.xml").string(), fromFile = (dir.Path() / "file.xml").string();
  const std::string time = " --time 2026-12-01T10:00:00Z ";
  int status = -1;
  std::string out = RunCommand(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" +
                                   kTokenLabel + "' --pin 1234 --id 01" + time + in + " " + onToken + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << out;
  out = RunCommand(std::string(SELVARO_PROBE) + " countersign --key " + token.Work("signer.key").string() +
                       " --cert " + token.Work("signer.pem").string() + time + in + " " + fromFile + " 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << out;
  std::string a = ReadFile(onToken), b = ReadFile(fromFile);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // A refused PIN is an error (2) and writes nothing.
  std::string refused = (dir.Path() / "refused.xml").string();
  out = RunCommand(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" + kTokenLabel +
                       "' --pin 0000 --id 01" + time + in + " " + refused + " 2>&1",
                   &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
}  // namespace selvaro
