// A document signed in the suites with XAdES 1.3.2 properties, and one loaded back with a XAdES
// verifier bound to its signature.
#pragma once

#include "XAdESTestUtil.h"

#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro::xadestest {

// A small document that a certificate with its key (the seal by default) signs enveloped, with
// XAdES 1.3.2 properties; the caller sets up the XAdES signer between Generate and Sign.
struct Signing {
  explicit Signing(const std::string& certPem = kCountersign + "seal.pem",
                   const std::string& keyPem = kCountersign + "seal.key.pem") {
    const std::string text = "<Belge xmlns=\"urn:selvaro:test\">\n  <Veri>ığüşöç ĞÜŞİÖÇ</Veri>\n</Belge>\n";
    doc.LoadFromBuffer(ByteArray(text.begin(), text.end()));
    cert = LoadCertificate(certPem);
    const ByteArray key = testsupport::ReadFileBytes(keyPem);
    cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
    keyData.SetCertificate(cert.get());
    keyData.SetIncludeDataParams(XkidBit(xkidX509Certificate));
    signer.SetSignatureType(xstEnveloped);
    signer.SetCanonicalizationMethod(xcmCanon);
    signer.SetSignatureMethodType(xmtSig);
    signer.SetSignatureMethod(xsmRSA_SHA256);
    signer.SetKeyData(&keyData);
    TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
    ref->SetURI(u"");
    ref->SetURINode(&doc);
    ref->SetDigestMethod(xdmSHA256);
    ref->GetTransformChain().AddEnvelopedSignatureTransform();
    certificates.Add(cert.get(), false);
    signer.SetXAdESProcessor(&xades);
    xades.SetXAdESVersion(XAdES_v1_3_2);
    xades.SetSigningCertificates(&certificates);
    xades.SetSigningCertificatesDigestMethod(xdmSHA256);
    xades.SetSignedPropertiesReferenceDigestMethod(xdmSHA256);
    xades.SetSigningTime(UTCNow());
  }
  void Sign() {
    signer.UpdateReferencesDigest();
    signer.Sign();
    TElXMLDOMNode* node = doc.GetDocumentElement();
    signer.Save(node);
  }
  // The signed document in a file of dir.
  std::string Save(const testsupport::TempDir& dir, const std::string& name = "signed.xml") {
    doc.SetWriteBOM(false);
    const std::string file = dir.File(name);
    doc.SaveToFile(file);
    return file;
  }
  TElXMLDOMDocument doc;
  std::unique_ptr<TElX509Certificate> cert;
  TElXMLKeyInfoX509Data keyData;
  TElMemoryCertStorage certificates;
  TElXMLSigner signer;
  TElXAdESSigner xades;
};

// A signed document loaded again, with a XAdES verifier bound to its (first) signature; the
// caller may set the verifier up before Bind.
struct Loaded {
  explicit Loaded(const std::string& file, bool bind = true) {
    doc.LoadFromFile(file);
    if (bind) Bind();
  }
  void Bind() {
    loader.SetXAdESProcessor(&xades);
    loader.Load(FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace));
  }
  TElXMLDOMDocument doc;
  TElXMLVerifier loader;
  TElXAdESVerifier xades;
};

}  // namespace selvaro::xadestest
