#include "security/xmldsig/SBXMLSec.h"

#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/internal/ElementGuard.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

constexpr char16_t kW3C[] = u"http://www.w3.org";

UString W3(const char16_t* path) { return UString(kW3C) + path; }

struct DigestRow {
  TElXMLDigestMethod method;
  int32_t hash;
  const char16_t* path;  // null: the GOST version URI
};

constexpr DigestRow kDigests[] = {
    {xdmMD5, 0x7102, u"/2001/04/xmldsig-more#md5"},
    {xdmSHA1, 0x7101, u"/2000/09/xmldsig#sha1"},
    {xdmSHA224, 0x7107, u"/2001/04/xmldsig-more#sha224"},
    {xdmSHA256, 0x7104, u"/2001/04/xmlenc#sha256"},
    {xdmSHA384, 0x7105, u"/2001/04/xmldsig-more#sha384"},
    {xdmSHA512, 0x7106, u"/2001/04/xmlenc#sha512"},
    {xdmRIPEMD160, 0x7109, u"/2001/04/xmlenc#ripemd160"},
    {xdmGOST, 0x710C, nullptr},
    {xdmWhirlpool, 0x710D, u"/2007/05/xmldsig-more#whirlpool"},
    {xdmSHA3_224, 0x710F, u"/2007/05/xmldsig-more#sha3-224"},
    {xdmSHA3_256, 0x7112, u"/2007/05/xmldsig-more#sha3-256"},
    {xdmSHA3_384, 0x7110, u"/2007/05/xmldsig-more#sha3-384"},
    {xdmSHA3_512, 0x7111, u"/2007/05/xmldsig-more#sha3-512"},
};

struct SignatureRow {
  TElXMLSignatureMethod method;
  const char16_t* path;  // null: a GOST version URI
  TElXMLDigestMethod digest;
  TElXMLSignatureFamily family;
};

constexpr SignatureRow kSignatures[] = {
    {xsmDSS, u"/2000/09/xmldsig#dsa-sha1", xdmSHA1, xsfDSA},
    {xsmRSA_MD5, u"/2001/04/xmldsig-more#rsa-md5", xdmMD5, xsfRSA},
    {xsmRSA_SHA1, u"/2000/09/xmldsig#rsa-sha1", xdmSHA1, xsfRSA},
    {xsmRSA_SHA256, u"/2001/04/xmldsig-more#rsa-sha256", xdmSHA256, xsfRSA},
    {xsmRSA_SHA384, u"/2001/04/xmldsig-more#rsa-sha384", xdmSHA384, xsfRSA},
    {xsmRSA_SHA512, u"/2001/04/xmldsig-more#rsa-sha512", xdmSHA512, xsfRSA},
    {xsmRSA_RIPEMD160, u"/2001/04/xmldsig-more#rsa-ripemd160", xdmRIPEMD160, xsfRSA},
    {xsmECDSA_SHA1, u"/2001/04/xmldsig-more#ecdsa-sha1", xdmSHA1, xsfECDSA},
    {xsmGOST1994, nullptr, xdmGOST, xsfGOST},
    {xsmGOST2001, nullptr, xdmGOST, xsfGOST},
    {xsmRSA_SHA224, u"/2001/04/xmldsig-more#rsa-sha224", xdmSHA224, xsfRSA},
    {xsmRSA_Whirlpool, u"/2007/05/xmldsig-more#rsa-whirlpool", xdmWhirlpool, xsfRSA},
    {xsmDSA_SHA256, u"/2009/xmldsig11#dsa-sha256", xdmSHA256, xsfDSA},
    {xsmECDSA_SHA224, u"/2001/04/xmldsig-more#ecdsa-sha224", xdmSHA224, xsfECDSA},
    {xsmECDSA_SHA256, u"/2001/04/xmldsig-more#ecdsa-sha256", xdmSHA256, xsfECDSA},
    {xsmECDSA_SHA384, u"/2001/04/xmldsig-more#ecdsa-sha384", xdmSHA384, xsfECDSA},
    {xsmECDSA_SHA512, u"/2001/04/xmldsig-more#ecdsa-sha512", xdmSHA512, xsfECDSA},
    {xsmECDSA_RIPEMD160, u"/2007/05/xmldsig-more#ecdsa-ripemd160", xdmRIPEMD160, xsfECDSA},
    {xsmECDSA_Whirlpool, u"/2007/05/xmldsig-more#ecdsa-whirlpool", xdmWhirlpool, xsfECDSA},
    {xsmRSA_PSS, u"/2007/05/xmldsig-more#rsa-pss", xdmSHA256, xsfRSAPSS},
    {xsmRSA_PSS_MD5_MGF1, u"/2007/05/xmldsig-more#md5-rsa-MGF1", xdmMD5, xsfRSAPSS},
    {xsmRSA_PSS_SHA1_MGF1, u"/2007/05/xmldsig-more#sha1-rsa-MGF1", xdmSHA1, xsfRSAPSS},
    {xsmRSA_PSS_SHA224_MGF1, u"/2007/05/xmldsig-more#sha224-rsa-MGF1", xdmSHA224, xsfRSAPSS},
    {xsmRSA_PSS_SHA256_MGF1, u"/2007/05/xmldsig-more#sha256-rsa-MGF1", xdmSHA256, xsfRSAPSS},
    {xsmRSA_PSS_SHA384_MGF1, u"/2007/05/xmldsig-more#sha384-rsa-MGF1", xdmSHA384, xsfRSAPSS},
    {xsmRSA_PSS_SHA512_MGF1, u"/2007/05/xmldsig-more#sha512-rsa-MGF1", xdmSHA512, xsfRSAPSS},
    {xsmRSA_PSS_RIPEMD160_MGF1, u"/2007/05/xmldsig-more#ripemd160-rsa-MGF1", xdmRIPEMD160, xsfRSAPSS},
    {xsmRSA_PSS_Whirlpool_MGF1, u"/2007/05/xmldsig-more#whirlpool-rsa-MGF1", xdmWhirlpool, xsfRSAPSS},
};

struct MACRow {
  TElXMLMACMethod method;
  const char16_t* path;
  int32_t bits;
  int32_t algorithm;
};

constexpr MACRow kMACs[] = {
    {xmmHMAC_MD5, u"/2001/04/xmldsig-more#hmac-md5", 128, 0x7306},
    {xmmHMAC_SHA1, u"/2000/09/xmldsig#hmac-sha1", 160, 0x7301},
    {xmmHMAC_SHA224, u"/2001/04/xmldsig-more#hmac-sha224", 224, 0x7302},
    {xmmHMAC_SHA256, u"/2001/04/xmldsig-more#hmac-sha256", 256, 0x7303},
    {xmmHMAC_SHA384, u"/2001/04/xmldsig-more#hmac-sha384", 384, 0x7304},
    {xmmHMAC_SHA512, u"/2001/04/xmldsig-more#hmac-sha512", 512, 0x7305},
    {xmmHMAC_RIPEMD160, u"/2001/04/xmldsig-more#hmac-ripemd160", 160, 0x7307},
};

[[noreturn]] void RaiseHashNotSupported() {
  throw EElXMLSecurityError(kErrHashNotSupported, "Hash algorithm not supported");
}

const TElVersionURI& GOSTSignatureURI(TElXMLSignatureMethod m) {
  return m == xsmGOST1994 ? xmlSignatureAlgorithmGOSTR341094_GOSTR3411()
                          : xmlSignatureAlgorithmGOSTR34102001_GOSTR3411();
}

}  // namespace

// ---- tables ----------------------------------------------------------------------------------

int32_t DigestMethodToHashAlgorithm(TElXMLDigestMethod digestMethod) {
  for (const DigestRow& r : kDigests)
    if (r.method == digestMethod) return r.hash;
  RaiseHashNotSupported();
}

TElXMLDigestMethod HashAlgorithmToDigestMethod(int32_t code) {
  for (const DigestRow& r : kDigests)
    if (r.hash == code) return r.method;
  RaiseHashNotSupported();
}

UString DigestMethodToURI(TElXMLDigestMethod digestMethod) {
  for (const DigestRow& r : kDigests)
    if (r.method == digestMethod) return r.path ? W3(r.path) : xmlDigestMethodGOSTR3411().GetDefaultVersion();
  return UString();
}

TElXMLDigestMethod URIToDigestMethod(UStringView uri) {
  for (const DigestRow& r : kDigests) {
    bool match = r.path ? uri == W3(r.path) : xmlDigestMethodGOSTR3411().IsEqual(uri);
    if (match) return r.method;
  }
  throw EElXMLError(kErrHashNotSupported, "Hash algorithm not supported");
}

TElXMLDigestMethod GetDigestMethodFromSignatureMethod(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod) return r.digest;
  RaiseHashNotSupported();
}

UString SignatureMethodToURI(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod) return r.path ? W3(r.path) : GOSTSignatureURI(r.method).GetDefaultVersion();
  return UString();
}

TElXMLSignatureMethod URIToSignatureMethod(UStringView uri) {
  for (const SignatureRow& r : kSignatures) {
    bool match = r.path ? uri == W3(r.path) : GOSTSignatureURI(r.method).IsEqual(uri);
    if (match) return r.method;
  }
  if (uri == W3(u"/2001/04/xmldsig-more/rsa-ripemd160")) return xsmRSA_RIPEMD160;
  // RSA-SHA224 under the identifier this library wrote before it took RFC 6931's.
  if (uri == W3(u"/2007/05/xmldsig-more#rsa-sha224")) return xsmRSA_SHA224;
  throw EElXMLSecurityError(725764, FormatErrorMessage("Signature method is unknown or unsupported: %s", {uri}));
}

TElXMLSignatureFamily SignatureMethodFamily(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod) return r.family;
  throw EElXMLSecurityError(725764, "Signature method is unknown or unsupported");
}

UString MACMethodToURI(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return W3(r.path);
  return UString();
}

TElXMLMACMethod URIToMACMethod(UStringView uri) {
  for (const MACRow& r : kMACs)
    if (uri == W3(r.path)) return r.method;
  throw EElXMLSecurityError(725764, FormatErrorMessage("Signature method is unknown or unsupported: %s", {uri}));
}

int32_t MACMethodOutputLength(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return r.bits;
  return 0;
}

int32_t MACMethodToAlgorithm(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return r.algorithm;
  throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
}

namespace xmldsig {

int32_t ReadCount(const TElXMLDOMElement* element) {
  UString text = StringTrim(GetStrictTextFromXMLElement(element));
  std::string digits = ToUTF8(text);
  size_t used = 0;
  int32_t value = 0;
  try {
    value = std::stoi(digits, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (digits.empty() || used != digits.size()) throw EConvertError("'" + digits + "' is not a valid integer value");
  return value;
}

ByteArray Base64OfElement(const TElXMLDOMElement* element, bool strict) {
  UString text = strict ? GetStrictTextFromXMLElement(element) : GetTextFromXMLElement(element);
  try {
    return ConvertFromBase64String(text);
  } catch (const EElXMLError& e) {
    if (e.ErrorCode() != SB_XML_ERROR_BASE64_DECODE) throw;
    throw EElXMLError(SB_XML_ERROR_BASE64_DECODE,
                      FormatErrorMessage("Decode from Base64 failed: %s.", {element->GetNodeName()}));
  }
}

void CheckHMACOutputLength(UStringView algorithm, int32_t bits) {
  TElXMLMACMethod method;
  try {
    method = URIToMACMethod(algorithm);
  } catch (const EElXMLSecurityError&) {
    return;  // not an HMAC: the length means nothing to it
  }
  // A MAC cut short enough can be guessed: no fewer than 80 bits nor half the hash.
  const int32_t full = MACMethodOutputLength(method);
  const int32_t least = std::max<int32_t>(80, full / 2);
  if (bits < least || bits > full)
    throw EElXMLSecurityError(kErrHMACMethod,
                              FormatErrorMessage("HMACOutputLength %d is refused for %s: it must be from %d to %d bits.",
                                                 {bits, algorithm, least, full}));
}

}  // namespace xmldsig

int32_t DigestMethodSaltLength(TElXMLDigestMethod digestMethod) {
  switch (digestMethod) {
    case xdmMD5: return 16;
    case xdmSHA1: case xdmRIPEMD160: return 20;
    case xdmSHA224: case xdmSHA3_224: return 28;
    case xdmSHA256: case xdmSHA3_256: case xdmGOST: return 32;
    case xdmSHA384: case xdmSHA3_384: return 48;
    default: return 64;
  }
}

UString MaskGenerationFunctionToURI(int32_t code) {
  return code == 513 ? UString(kXMLDSigMoreNamespace) + u"MGF1" : UString();
}

int32_t URIToMaskGenerationFunction(UStringView uri) {
  if (uri == UString(kXMLDSigMoreNamespace) + u"MGF1") return 513;
  throw EElXMLSecurityError(kErrUnknownMGF,
                            FormatErrorMessage("Mask generation function is unknown or unsupported: %s", {uri}));
}

ByteArray URNStrToOID(UStringView text) {
  UString s = WideLowerCase(StringTrim(text));
  if (s.starts_with(u"urn:")) s.erase(0, 4);
  if (s.starts_with(u"oid:") || s.starts_with(u"oid.")) s.erase(0, 4);
  return StrToOID(s);
}

// ---- routines --------------------------------------------------------------------------------

TElXMLDOMElement* FindChildElementSig(const TElXMLDOMElement* element, UStringView name) {
  return FindChildElement(element, name, kXMLDSigNamespace, u"ds");
}

TElXMLDOMElement* FindChildElementEnc(const TElXMLDOMElement* element, UStringView name) {
  return FindChildElement(element, name, kXMLEncNamespace, u"xenc");
}

TElXMLDOMElement* FindChildElementXAdES(const TElXMLDOMElement* element, UStringView name, UStringView namespaceURI) {
  // The namespace must match: an unprefixed element in no namespace is no XAdES element.
  if (!element) return nullptr;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (c->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    if (e->NamespaceURIRef() == namespaceURI && WideLowerCase(e->LocalNameRef()) == WideLowerCase(name)) return e;
  }
  return nullptr;
}

bool IsXMLDSigElement(const TElXMLDOMElement* element) {
  if (!element) return false;
  if (element->NamespaceURIRef() == kXMLDSigNamespace) return true;
  return element->PrefixRef() == u"ds" && element->GetCurrentNSURI(u"ds").empty();
}

ByteArray ToCryptoBinary(const ByteArray& value, bool keepOneZero) {
  size_t zeros = 0;
  while (zeros < value.size() && value[zeros] == 0) ++zeros;
  if (zeros == 0 || (zeros == 1 && keepOneZero)) return value;
  ByteArray out;
  if (keepOneZero) out.push_back(0);
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(zeros), value.end());
  return out;
}

ByteArray CalculateDigest(const void* buffer, int32_t size, TElXMLDigestMethod digestMethod,
                          TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* provider) {
  return CalculateDigest(buffer, size, digestMethod, nullptr, manager, provider);
}

ByteArray CalculateDigest(const void* buffer, int32_t size, TElXMLDigestMethod digestMethod,
                          const TElXMLAlgorithmParameters* parameters, TElCustomCryptoProviderManager* manager,
                          TElCustomCryptoProvider* provider) {
  std::unique_ptr<TElRelativeDistinguishedName> params;
  if (parameters) params = parameters->GetCryptoProviderParameters();
  auto hash = NamingAlgorithm(DigestMethodToURI(digestMethod), [&] {
    return std::make_unique<TElHashFunction>(DigestMethodToHashAlgorithm(digestMethod), params.get(), manager, provider);
  });
  if (size > 0) hash->Update(buffer, size);
  return hash->Finish();
}

// ---- GOST parameters ---------------------------------------------------------------------------

void TElXMLGOSTR3411Parameters::Clear() {
  TElXMLAlgorithmParameters::Clear();
  FParamSet.clear();
}

void TElXMLGOSTR3411Parameters::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  FXMLElement = element;
  FParamSet = GetStrictTextFromXMLElement(element);
}

TElXMLDOMElement* TElXMLGOSTR3411Parameters::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(u"urn:ietf:params:xml:ns:cpxmlsec", u"cpxmlsec:ParametersR3411");
  AddPrefixes(e, u"cpxmlsec", u"urn:ietf:params:xml:ns:cpxmlsec");
  if (!FParamSet.empty()) AddTextToXMLElement(FParamSet, e);
  FXMLElement = e;
  return e;
}

std::unique_ptr<TElXMLAlgorithmParameters> TElXMLGOSTR3411Parameters::Clone() const {
  auto c = std::make_unique<TElXMLGOSTR3411Parameters>();
  c->FParamSet = FParamSet;
  return c;
}

}  // namespace selvaro

namespace selvaro {

// ---- RSA-PSS parameters ------------------------------------------------------------------------

namespace {

TElXMLDOMElement* NewWithText(TElXMLDOMDocument* document, UStringView ns, UStringView name, int32_t value) {
  TElXMLDOMElement* e = document->CreateElementNS(ns, name);
  std::string d = std::to_string(value);
  e->AppendChild(document->CreateTextNode(FromUTF8(d)));
  return e;
}

TElXMLDOMElement* NewDigestMethod(TElXMLDOMDocument* document, TElXMLDigestMethod method) {
  TElXMLDOMElement* e = document->CreateElementNS(kXMLDSigNamespace, u"DigestMethod");
  e->SetAttribute(u"Algorithm", DigestMethodToURI(method));
  return e;
}

}  // namespace

void TElXMLRSAPSSParameters::Clear() {
  TElXMLAlgorithmParameters::Clear();
  FDigestMethod = xdmSHA256;
  FMaskGenerationFunction = 513;
  FSaltLength = 32;
  FTrailerField = 1;
}

void TElXMLRSAPSSParameters::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (element->LocalNameRef() != u"RSAPSSParams" ||
      !(element->NamespaceURIRef() == kXMLDSigMoreNamespace || element->PrefixRef() == u"pss"))
    throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  if (TElXMLDOMElement* dm = FindChildElementSig(element, u"DigestMethod"))
    FDigestMethod = URIToDigestMethod(dm->GetAttribute(u"Algorithm"));
  // Without a SaltLength the salt is as long as the digest named here.
  FSaltLength = DigestMethodSaltLength(FDigestMethod);
  if (TElXMLDOMElement* mgf = FindChildElement(element, u"MaskGenerationFunction", kXMLDSigMoreNamespace, u"pss")) {
    UString uri = mgf->HasAttribute(u"Algorithm") ? mgf->GetAttribute(u"Algorithm") : MaskGenerationFunctionToURI(513);
    FMaskGenerationFunction = URIToMaskGenerationFunction(uri);
    // The key's mask hash is the signature's: another one cannot be honoured.
    if (TElXMLDOMElement* mdm = FindChildElementSig(mgf, u"DigestMethod"))
      if (URIToDigestMethod(mdm->GetAttribute(u"Algorithm")) != FDigestMethod)
        throw EElXMLSecurityError(kErrUnknownMGF,
                                  FormatErrorMessage("Mask generation function is unknown or unsupported: %s",
                                                     {uri + u" (" + mdm->GetAttribute(u"Algorithm") + u")"}));
  }
  if (TElXMLDOMElement* salt = FindChildElement(element, u"SaltLength", kXMLDSigMoreNamespace, u"pss"))
    FSaltLength = ReadCount(salt);
  if (TElXMLDOMElement* trailer = FindChildElement(element, u"TrailerField", kXMLDSigMoreNamespace, u"pss"))
    FTrailerField = ReadCount(trailer);
}

TElXMLDOMElement* TElXMLRSAPSSParameters::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(kXMLDSigMoreNamespace, u"pss:RSAPSSParams");
  ElementGuard guard(document, e);
  AddPrefixes(e, u"pss", kXMLDSigMoreNamespace);
  auto append = [&](TElXMLDOMElement* parent, TElXMLDOMElement* child) {
    if (formatter) formatter->AppendElement(parent, child);
    else parent->AppendChild(child);
  };
  append(e, NewDigestMethod(document, FDigestMethod));
  TElXMLDOMElement* mgf = document->CreateElementNS(kXMLDSigMoreNamespace, u"pss:MaskGenerationFunction");
  mgf->SetAttribute(u"Algorithm", MaskGenerationFunctionToURI(FMaskGenerationFunction));
  append(mgf, NewDigestMethod(document, FDigestMethod));
  append(e, mgf);
  append(e, NewWithText(document, kXMLDSigMoreNamespace, u"pss:SaltLength", FSaltLength));
  append(e, NewWithText(document, kXMLDSigMoreNamespace, u"pss:TrailerField", FTrailerField));
  FXMLElement = e;
  return guard.Release();
}

std::unique_ptr<TElXMLAlgorithmParameters> TElXMLRSAPSSParameters::Clone() const {
  return std::make_unique<TElXMLRSAPSSParameters>(*this);
}

}  // namespace selvaro
