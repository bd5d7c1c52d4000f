// xmldsig refs FILE: each ds:Reference of each ds:Signature with its digest recomputed through
// its transforms, one "URI<TAB>Base64" line each, in document order.
// xmldsig sign --key KEY.pem --cert CERT.pem IN OUT: an enveloped RSA-SHA256 signature over the
// whole document (SignedInfo canonicalized with comments), appended to the document element;
// exit 1, and no OUT, when it does not verify with the certificate's public key (a key that is not
// the certificate's).
// xmldsig verify FILE [--cert PEM] [--hmac-key KEYFILE]: each ds:Signature loaded by the signature
// loader, its references digested again through their own transforms and its SignatureValue
// checked over the canonical SignedInfo with the key of --cert, else of its KeyInfo; an HMAC
// signature with the secret that is the whole of KEYFILE. One line per signature; exit 0
// when every signature verifies, 1 when one does not (the line names the reference or the value),
// 2 when one cannot be checked (an error, a reference that cannot be resolved, a transform or
// method that is not supported).
#include <iostream>
#include <map>

#include "Probe.h"
#include "app/SignHelper.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace {

using namespace selvaro;

const char* kUsage =
    "xmldsig refs FILE | xmldsig sign --key KEY.pem --cert CERT.pem IN OUT | "
    "xmldsig verify FILE [--cert PEM] [--hmac-key KEYFILE]";

// What a same-document URI points at: "" the document, "#id" the element with that Id.
TElXMLDOMNode* Dereference(TElXMLDOMDocument& doc, const UString& uri) {
  if (uri.empty()) return &doc;
  UString id;
  if (!ExtractIdFromLocalURI(uri, id) || id.empty()) throw std::runtime_error("unsupported reference URI " + ToUTF8(uri));
  TElXMLDOMElement* e = FindElementById(doc.GetDocumentElement(), id);
  if (!e) throw std::runtime_error("no element has the Id " + ToUTF8(id));
  return e;
}

// The ds:Signature elements of the document, in document order (counter-signatures included).
std::vector<TElXMLDOMElement*> Signatures(TElXMLDOMDocument& doc) {
  std::vector<TElXMLDOMElement*> out;
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* sig = static_cast<TElXMLDOMElement*>(n);
    if (sig->LocalNameRef() == u"Signature" && sig->NamespaceURIRef() == kXMLDSigNamespace) out.push_back(sig);
  }
  return out;
}

std::unique_ptr<TElX509Certificate> LoadCertificate(const std::string& file) {
  std::string pem = probe::ReadFile(file);
  std::string label;
  ByteArray der;
  if (PEMDecode(ByteSpan(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()), label, der) != PEM_DECODE_RESULT_OK)
    der.assign(pem.begin(), pem.end());
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(der.data(), der.size()));
  return cert;
}

int Refs(const probe::Args& args) {
  if (args.size() != 1) throw probe::UsageError(std::string("usage: ") + kUsage);
  TElXMLDOMDocument doc;
  doc.LoadFromFile(args[0]);
  std::string out;
  for (TElXMLDOMElement* sig : Signatures(doc)) {
    TElXMLDOMElement* signedInfo = FindChildElementSig(sig, u"SignedInfo");
    if (!signedInfo) throw std::runtime_error("a signature without SignedInfo");
    for (TElXMLDOMNode* c = signedInfo->GetFirstChild(); c; c = c->GetNextSibling()) {
      if (c->GetNodeType() != ELEMENT_NODE) continue;
      auto* refElement = static_cast<TElXMLDOMElement*>(c);
      if (refElement->LocalNameRef() != u"Reference" || !IsXMLDSigElement(refElement)) continue;
      TElXMLReference ref;
      ref.LoadFromXML(refElement);
      ref.SetURINode(Dereference(doc, ref.GetURI()));
      ref.UpdateDigestValue();
      out += ToUTF8(ref.GetURI()) + "\t" + ToUTF8(ConvertToBase64String(ref.GetDigestValue())) + "\n";
    }
  }
  probe::WriteStdout(out);
  return 0;
}

int Sign(const probe::Args& args) {
  std::string keyFile, certFile, in, out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) keyFile = args[++i];
    else if (args[i] == "--cert" && i + 1 < args.size()) certFile = args[++i];
    else if (in.empty()) in = args[i];
    else if (out.empty()) out = args[i];
    else throw probe::UsageError(std::string("usage: ") + kUsage);
  }
  if (keyFile.empty() || certFile.empty() || in.empty() || out.empty())
    throw probe::UsageError(std::string("usage: ") + kUsage);

  std::unique_ptr<TElX509Certificate> cert = LoadCertificate(certFile);
  std::string key = probe::ReadFile(keyFile);
  cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));

  TElXMLDOMDocument doc;
  doc.LoadFromFile(in);
  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(cert.get());
  keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));

  TElXMLSigner signer;
  signer.SetSignatureType(xstEnveloped);
  signer.SetCanonicalizationMethod(xcmCanonComment);
  signer.SetSignatureMethodType(xmtSig);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  signer.SetKeyData(&keyData);
  TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
  ref->SetURI(u"");
  ref->SetURINode(&doc);
  ref->SetDigestMethod(xdmSHA256);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();
  signer.UpdateReferencesDigest();
  signer.Sign();
  TElXMLDOMNode* node = doc.GetDocumentElement();
  signer.Save(node);
  // A key that is not the certificate's signs without complaint: such a signature is never
  // written out.
  TElXMLDOMElement* written = signer.GetSignature().GetXMLElement();
  if (!written || !SignatureValueVerifies(*written, *cert)) {
    std::cerr << "selvaro-probe xmldsig: the new signature does not verify with the certificate's public key: the "
                 "key that made it is not the certificate's\n";
    return 1;
  }
  doc.SetWriteBOM(false);
  doc.SaveToFile(out);
  return 0;
}

// Whether the loaded signature's value is the RSA signature of its canonical SignedInfo under the
// key the loader chose, or its HMAC under the loader's HMAC key; throws for what cannot be checked.
bool SignatureValueMatches(TElXMLVerifier& loader) {
  if (loader.GetSignatureMethodType() == xmtMAC) {
    if (!loader.GetHMACKey()) throw std::runtime_error("an HMAC signature needs its secret key (--hmac-key)");
    return loader.MACValueMatches();
  }
  TElXMLSignatureFamily family = SignatureMethodFamily(loader.GetSignatureMethod());
  if (family != xsfRSA && family != xsfRSAPSS) throw std::runtime_error("signature method not supported");
  loader.UpdateKeyMaterial(false);
  auto* key = dynamic_cast<TElRSAKeyMaterial*>(loader.GetKeyMaterial());
  if (!key) throw std::runtime_error("no RSA key to check the SignatureValue with");
  TElXMLDigestMethod digest = GetDigestMethodFromSignatureMethod(loader.GetSignatureMethod());
  if (loader.GetSignatureMethod() == xsmRSA_PSS) digest = HashAlgorithmToDigestMethod(key->GetHashAlgorithm());
  const ByteArray& signedInfo = loader.GetSignedInfoData();
  ByteArray hash = CalculateDigest(signedInfo.data(), static_cast<int32_t>(signedInfo.size()), digest);
  TElRSAPublicKeyCrypto crypto(family == xsfRSAPSS ? 11 : 0, nullptr, nullptr);
  crypto.SetKeyMaterial(key);
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(DigestMethodToHashAlgorithm(digest));
  crypto.SetUseAlgorithmPrefix(true);
  crypto.SetCryptoType(family == xsfRSAPSS ? TSBRSAPublicKeyCryptoType::rsapktPSS
                                            : TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  const ByteArray& value = loader.GetSignature().GetSignatureValue().GetValue();
  return crypto.VerifyDetached(hash.data(), static_cast<int32_t>(hash.size()), value.data(),
                               static_cast<int32_t>(value.size())) == TSBPublicKeyVerificationResult::pkvrSuccess;
}

int Verify(const probe::Args& args) {
  std::string file, certFile, hmacKeyFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cert" && i + 1 < args.size()) certFile = args[++i];
    else if (args[i] == "--hmac-key" && i + 1 < args.size()) hmacKeyFile = args[++i];
    else if (file.empty()) file = args[i];
    else throw probe::UsageError(std::string("usage: ") + kUsage);
  }
  if (file.empty()) throw probe::UsageError(std::string("usage: ") + kUsage);
  std::unique_ptr<TElX509Certificate> cert;
  TElXMLKeyInfoX509Data certKey;
  if (!certFile.empty()) {
    cert = LoadCertificate(certFile);
    certKey.SetCertificate(cert.get());
  }
  TElXMLKeyInfoHMACData hmacKey;
  if (!hmacKeyFile.empty()) {
    std::string secret = probe::ReadFile(hmacKeyFile);
    hmacKey.GetKey().SetKey(ByteArray(secret.begin(), secret.end()));
  }

  TElXMLDOMDocument doc;
  doc.LoadFromFile(file);
  std::vector<TElXMLDOMElement*> signatures = Signatures(doc);
  if (signatures.empty()) throw std::runtime_error("no signature in " + file);
  std::string out;
  bool allVerified = true;
  for (size_t s = 0; s < signatures.size(); ++s) {
    TElXMLVerifier loader;
    if (cert) loader.SetKeyData(&certKey);
    if (!hmacKeyFile.empty()) loader.SetHMACKey(&hmacKey);
    loader.Load(signatures[s]);
    std::string name = "signature " + std::to_string(s + 1);
    if (!loader.GetSignature().GetID().empty()) name += " (Id \"" + ToUTF8(loader.GetSignature().GetID()) + "\")";
    std::vector<std::string> failures;
    TElXMLReferenceList& refs = loader.GetReferences();
    for (int32_t i = 0; i < refs.GetCount(); ++i) {
      TElXMLReference& ref = *refs.GetReference(i);
      // A Reference without the attribute is not the whole-document URI="".
      std::string what = "reference " + std::to_string(i + 1) +
                         (ref.GetHasURI() ? " (URI \"" + ToUTF8(ref.GetURI()) + "\")" : std::string(" (no URI attribute)"));
      if (!ref.IsURIResolved()) throw std::runtime_error(name + ": " + what + " cannot be resolved");
      ByteArray stored = ref.GetDigestValue();
      ref.UpdateDigestValue();
      if (ref.GetDigestValue() != stored) failures.push_back(what + ": the digest does not match");
    }
    if (!SignatureValueMatches(loader)) failures.push_back("the SignatureValue does not match");
    if (failures.empty()) out += name + ": verified\n";
    for (const std::string& f : failures) out += name + ": " + f + "\n";
    allVerified &= failures.empty();
  }
  probe::WriteStdout(out);
  return allVerified ? 0 : 1;
}

int XmlDSig(const probe::Args& args) {
  static const std::map<std::string, probe::Command> subcommands = {
      {"refs", Refs}, {"sign", Sign}, {"verify", Verify}};
  if (args.empty()) throw probe::UsageError(std::string("usage: ") + kUsage);
  auto it = subcommands.find(args[0]);
  if (it == subcommands.end()) throw probe::UsageError(std::string("usage: ") + kUsage);
  return it->second(probe::Args(args.begin() + 1, args.end()));
}

probe::Registrar r("xmldsig", kUsage, XmlDSig);

}  // namespace
