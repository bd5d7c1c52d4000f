// Helpers of the XAdES suites: documents from text, saved text, outside tools, certificates.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/xades/SBXMLAdES.h"
#include "security/xml/SBXMLCore.h"

namespace selvaro::xadestest {

inline const std::string kFixtures = std::string(SELVARO_FIXTURES_DIR) + "/xades/";
inline const std::string kCountersign = std::string(SELVARO_FIXTURES_DIR) + "/countersign/";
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
inline std::string Shell(const std::string& command, int expectedStatus = 0) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), expectedStatus) << command;
  return out;
}

// A certificate read from a PEM file through openssl's DER output.
inline std::unique_ptr<TElX509Certificate> LoadCertificate(const std::string& pem) {
  std::string der = Shell("openssl x509 -in '" + pem + "' -outform DER");
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  return cert;
}

// Runs body and checks that it raises an XAdES error with that code (and message, when given).
template <class F>
void ExpectXAdESError(F&& body, int32_t code, const char* message = nullptr) {
  try {
    body();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const EElXMLAdESError& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
    if (message) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace selvaro::xadestest
