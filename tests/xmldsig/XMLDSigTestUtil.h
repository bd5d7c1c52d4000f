// Helpers of the signature-engine suite on top of the shared test support: fixtures, shell runs
// with their status and output, and DOM loading.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCore.h"
#include "security/xmldsig/SBXMLSigner.h"
#include "tests/support/TestCases.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro::xmldsigtest {

using testsupport::ExpectError;
using testsupport::ReadFileText;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;

inline std::string Fixture(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/xmldsig/" + name; }

inline std::unique_ptr<TElXMLDOMDocument> LoadXML(std::string_view text) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return doc;
}

inline std::string Str(const ByteArray& b) { return testsupport::TextOf(b); }

// The document as saved, without a byte-order mark.
inline std::string SaveText(TElXMLDOMDocument& doc) {
  doc.SetWriteBOM(false);
  ByteArray out;
  doc.SaveToBuffer(out);
  return Str(out);
}

// xmlsec1 --verify's exit status for the file: keys are the options that name the key (the
// fixture signer's certificate when empty), ids the --id-attr options the references need, and
// each word of nodeIds one signature to verify on its own (the only one when empty).
inline int XmlsecVerifyFile(const std::string& path, const std::string& ids = "", const std::string& nodeIds = "",
                            const std::string& keys = "") {
  testsupport::XmlsecVerifyOptions how;
  if (keys.empty())
    how.certPem = Fixture("signer.pem");
  else
    how.keyOptions = keys;
  how.options = ids;
  std::istringstream words(nodeIds);
  std::string id;
  int worst = 0;
  bool any = false;
  while (words >> id) {
    any = true;
    how.idElements = {testsupport::kXmlsecSignatureElement};
    how.nodeId = id;
    worst |= RunShell(testsupport::XmlsecVerifyCommand(path, how) + " >/dev/null 2>&1").status;
  }
  return any ? worst : RunShell(testsupport::XmlsecVerifyCommand(path, how) + " >/dev/null 2>&1").status;
}

// The fixture signer's certificate, with its private key when asked.
inline std::unique_ptr<TElX509Certificate> SignerCertificate(bool withKey) {
  std::string pem = ReadFileText(Fixture("signer.pem"));
  std::string label;
  ByteArray der;
  if (PEMDecode(ByteSpan(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()), label, der) != PEM_DECODE_RESULT_OK)
    throw std::runtime_error("signer.pem is no PEM certificate");
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(der.data(), der.size()));
  if (withKey) {
    std::string key = ReadFileText(Fixture("signer.key"));
    cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  }
  return cert;
}

// A detached signature with the fixture signer's key over bytes that stand for uri, the one
// reference digested with SHA-256.
struct DetachedSigner {
  std::unique_ptr<TElX509Certificate> cert = SignerCertificate(true);
  TElXMLKeyInfoX509Data keyData;
  TElXMLSigner signer;
  DetachedSigner(TElXMLSignatureMethod method, UStringView uri, const std::string& data) {
    keyData.SetCertificate(cert.get());
    signer.SetKeyData(&keyData);
    signer.SetSignatureMethod(method);
    signer.SetSignatureType(xstDetached);
    TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
    ref->SetURI(uri);
    ref->SetDigestMethod(xdmSHA256);
    ref->SetURIData(testsupport::BytesOf(data));
  }
  TElXMLReference& Reference() { return *signer.GetReferences().GetReference(0); }
};

}  // namespace selvaro::xmldsigtest
