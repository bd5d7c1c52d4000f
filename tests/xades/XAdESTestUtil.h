// Helpers of the XAdES suites: documents from text, saved text, outside tools, certificates.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/base/SBStrUtils.h"
#include "security/pki/SBTSPClient.h"
#include "security/pki/SBX509.h"
#include "security/xades/SBXMLAdES.h"
#include "security/xml/SBXMLCore.h"
#include "tests/support/TestCases.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro::xadestest {

inline const std::string kFixtures = std::string(SELVARO_FIXTURES_DIR) + "/xades/";
inline const std::string kCountersign = std::string(SELVARO_FIXTURES_DIR) + "/countersign/";
inline const std::string kValidation = std::string(SELVARO_FIXTURES_DIR) + "/validation/";
inline const std::string kProbe = SELVARO_PROBE;
inline const UString kNS132 = u"http://uri.etsi.org/01903/v1.3.2#";
inline const UString kNS141 = u"http://uri.etsi.org/01903/v1.4.1#";
inline const UString kNS122 = u"http://uri.etsi.org/01903/v1.2.2#";
inline const UString kNS111 = u"http://uri.etsi.org/01903/v1.1.1#";
inline const char kDSDecl[] = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";

inline std::unique_ptr<TElXMLDOMDocument> Load(std::string_view text) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromBuffer(ByteArray(text.begin(), text.end()));
  return doc;
}

inline std::string SaveBody(TElXMLDOMDocument& doc) {
  doc.SetWriteBOM(false);
  doc.SetVersion(u"");
  ByteArray out;
  doc.SaveToBuffer(out);
  return std::string(out.begin(), out.end());
}

// Standard output of a shell command; the test fails when it exits with another status.
// The space-separated file names of a case's field ("-" for none), each a file under folder that
// must exist: a case naming a missing fixture fails instead of testing less.
inline std::vector<std::string> CaseFiles(const testsupport::TestCase& c, const std::string& column,
                                          const std::string& folder) {
  std::vector<std::string> files;
  std::istringstream in(c[column]);
  for (std::string name; in >> name;) {
    if (name.find("..") != std::string::npos || name.front() == '/' ||
        !std::filesystem::is_regular_file(folder + name))
      throw std::runtime_error(c.where + ": no fixture \"" + name + "\" in " + column);
    files.push_back(name);
  }
  return files;
}

inline std::string Shell(const std::string& command, int expectedStatus = 0) {
  testsupport::ToolResult r = testsupport::RunShell(command);
  EXPECT_EQ(r.status, expectedStatus) << command << "\n" << r.err;
  return r.out;
}

// The xmlsec1 command that verifies the signature with that Id in file with the certificate's key,
// resolving the Ids of signatures, SignatureValues and XAdES 1.3.2 SignedProperties.
inline std::string XmlsecVerify(const std::string& file, const std::string& nodeId, const std::string& certPem) {
  return testsupport::XmlsecVerifyCommand(file, nodeId, certPem) + " 2>&1";
}

// A certificate read from a PEM file through openssl's DER output.
inline std::unique_ptr<TElX509Certificate> LoadCertificate(const std::string& pem) {
  std::string der = Shell("openssl x509 -in '" + pem + "' -outform DER");
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  return cert;
}

// body raises an XAdES error with that code (and, when given, that message).
template <class F>
void ExpectXAdESError(F&& body, int32_t code, const char* message = nullptr) {
  if (message) testsupport::ExpectError<EElXMLAdESError>(body, code, message);
  else EXPECT_EQ(testsupport::ErrorCodeOf<EElXMLAdESError>(body), code);
}

// A time-stamping client of the suites: the test authority (test_tsa.sh, "openssl ts -reply")
// answers each request, unless Result is set, which is then returned without asking it. It keeps
// every digest it was given.
class TestTSPClient : public TElCustomTSPClient {
 public:
  explicit TestTSPClient(int32_t hashAlgorithm = SB_ALGORITHM_DGST_SHA256, int32_t result = 0) : Result(result) {
    SetHashAlgorithm(hashAlgorithm);
  }
  int32_t Timestamp(const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                    ByteArray& replyCMS) override {
    Digests.push_back(hashedData);
    if (Result != 0) return Result;
    const ByteArray request = CreateRequest(hashedData);
    testsupport::ToolOptions options;
    options.input = std::string(request.begin(), request.end());
    const testsupport::ToolResult r = testsupport::RunShell("'" + kFixtures + "test_tsa.sh'", options);
    if (r.status != 0) return SB_TSP_ERROR_GENERAL_ERROR;
    return ProcessReply(ByteSpan(reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size()), hashedData,
                        serverResult, failureInfo, replyCMS);
  }
  int32_t Result;
  std::vector<ByteArray> Digests;
};

// Whether "openssl ts -verify" accepts token (DER) as a time-stamp over data from the test
// authority of the validation fixtures.
inline bool OpensslVerifiesToken(const ByteArray& token, std::string_view data) {
  testsupport::TempDir dir;
  const std::string tokenFile = dir.Write("token.tst", token), dataFile = dir.Write("data", data);
  return testsupport::RunShell("openssl ts -verify -data '" + dataFile + "' -in '" + tokenFile + "' -token_in -CAfile '" +
                               kValidation + "ca.pem' -untrusted '" + kValidation + "tsa.pem'").status == 0;
}

// What openssl says a digest of data is.
inline ByteArray OpensslDigest(const std::string& algorithm, std::string_view data) {
  testsupport::ToolOptions options;
  options.input = std::string(data);
  const std::string out = testsupport::RunShell("openssl dgst -" + algorithm + " -binary", options).out;
  return ByteArray(out.begin(), out.end());
}

}  // namespace selvaro::xadestest
