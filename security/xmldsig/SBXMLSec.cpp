/*
 * Maps the algorithm identifiers of XML signatures to enum values and numeric algorithm codes, and
 * provides the digest, element lookup and parameter helpers built on them. Three constant tables
 * drive the lookups by linear scan. URIs are fetched from the shared algorithm table, except for
 * GOST, whose versioned URIs are compared and written through their own objects. Converting an
 * unknown URI to a method throws, while converting an unknown method to a URI gives an empty
 * string. The parameter classes reset themselves before loading from an element, and build a new
 * element when saving.
 */
#include "security/xmldsig/SBXMLSec.h"

#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"
#include "security/crypto/SBCryptoAlgorithms.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/internal/ElementGuard.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

constexpr char16_t kW3C[] = u"http://www.w3.org";

// The path has to begin with a slash, since the two strings are simply joined.
UString W3(const char16_t* path) { return UString(kW3C) + path; }

// Each method names its row of the algorithm table, which holds the URI; GOST's URIs are
// versioned and live here (xmlDigestMethodGOSTR3411 and the two signature ones).
struct DigestRow {
  TElXMLDigestMethod method;
  int32_t hash;
};

// Each method and each hash code appears once, so the table can be searched in both directions
// without ambiguity. A new digest method needs a row here, otherwise its URI is empty and its hash
// lookup throws.
constexpr DigestRow kDigests[] = {
    {xdmMD5, SB_ALGORITHM_DGST_MD5},
    {xdmSHA1, SB_ALGORITHM_DGST_SHA1},
    {xdmSHA224, SB_ALGORITHM_DGST_SHA224},
    {xdmSHA256, SB_ALGORITHM_DGST_SHA256},
    {xdmSHA384, SB_ALGORITHM_DGST_SHA384},
    {xdmSHA512, SB_ALGORITHM_DGST_SHA512},
    {xdmRIPEMD160, SB_ALGORITHM_DGST_RIPEMD160},
    {xdmGOST, SB_ALGORITHM_DGST_GOST_R3411_1994},
    {xdmWhirlpool, SB_ALGORITHM_DGST_WHIRLPOOL},
    {xdmSHA3_224, SB_ALGORITHM_DGST_SHA3_224},
    {xdmSHA3_256, SB_ALGORITHM_DGST_SHA3_256},
    {xdmSHA3_384, SB_ALGORITHM_DGST_SHA3_384},
    {xdmSHA3_512, SB_ALGORITHM_DGST_SHA3_512},
};

// Scheme and hash together are the key under which the algorithm table holds the URI. The family
// sorts methods by kind of key algorithm and also tells the lookups when to use the GOST URIs
// instead.
struct SignatureRow {
  TElXMLSignatureMethod method;
  TSBSignatureScheme scheme;  // None: a GOST method
  int32_t hash;               // SB_ALGORITHM_UNKNOWN: rsa-pss, whose parameters name the hash
  TElXMLSignatureFamily family;
};

using S = TSBSignatureScheme;
constexpr int32_t kPSSParams = SB_ALGORITHM_UNKNOWN;

// A hash named here must also have a row in kDigests, because GetDigestMethodFromSignatureMethod
// converts it back to a digest method; kPSSParams is the exception and is handled before that
// step.
constexpr SignatureRow kSignatures[] = {
    {xsmDSS, S::DSA, SB_ALGORITHM_DGST_SHA1, xsfDSA},
    {xsmRSA_MD5, S::PKCS1, SB_ALGORITHM_DGST_MD5, xsfRSA},
    {xsmRSA_SHA1, S::PKCS1, SB_ALGORITHM_DGST_SHA1, xsfRSA},
    {xsmRSA_SHA256, S::PKCS1, SB_ALGORITHM_DGST_SHA256, xsfRSA},
    {xsmRSA_SHA384, S::PKCS1, SB_ALGORITHM_DGST_SHA384, xsfRSA},
    {xsmRSA_SHA512, S::PKCS1, SB_ALGORITHM_DGST_SHA512, xsfRSA},
    {xsmRSA_RIPEMD160, S::PKCS1, SB_ALGORITHM_DGST_RIPEMD160, xsfRSA},
    {xsmECDSA_SHA1, S::ECDSA, SB_ALGORITHM_DGST_SHA1, xsfECDSA},
    {xsmGOST1994, S::None, SB_ALGORITHM_DGST_GOST_R3411_1994, xsfGOST},
    {xsmGOST2001, S::None, SB_ALGORITHM_DGST_GOST_R3411_1994, xsfGOST},
    {xsmRSA_SHA224, S::PKCS1, SB_ALGORITHM_DGST_SHA224, xsfRSA},
    {xsmRSA_Whirlpool, S::PKCS1, SB_ALGORITHM_DGST_WHIRLPOOL, xsfRSA},
    {xsmDSA_SHA256, S::DSA, SB_ALGORITHM_DGST_SHA256, xsfDSA},
    {xsmECDSA_SHA224, S::ECDSA, SB_ALGORITHM_DGST_SHA224, xsfECDSA},
    {xsmECDSA_SHA256, S::ECDSA, SB_ALGORITHM_DGST_SHA256, xsfECDSA},
    {xsmECDSA_SHA384, S::ECDSA, SB_ALGORITHM_DGST_SHA384, xsfECDSA},
    {xsmECDSA_SHA512, S::ECDSA, SB_ALGORITHM_DGST_SHA512, xsfECDSA},
    {xsmECDSA_RIPEMD160, S::ECDSA, SB_ALGORITHM_DGST_RIPEMD160, xsfECDSA},
    {xsmECDSA_Whirlpool, S::ECDSA, SB_ALGORITHM_DGST_WHIRLPOOL, xsfECDSA},
    {xsmRSA_PSS, S::PSS, kPSSParams, xsfRSAPSS},
    {xsmRSA_PSS_MD5_MGF1, S::PSS, SB_ALGORITHM_DGST_MD5, xsfRSAPSS},
    {xsmRSA_PSS_SHA1_MGF1, S::PSS, SB_ALGORITHM_DGST_SHA1, xsfRSAPSS},
    {xsmRSA_PSS_SHA224_MGF1, S::PSS, SB_ALGORITHM_DGST_SHA224, xsfRSAPSS},
    {xsmRSA_PSS_SHA256_MGF1, S::PSS, SB_ALGORITHM_DGST_SHA256, xsfRSAPSS},
    {xsmRSA_PSS_SHA384_MGF1, S::PSS, SB_ALGORITHM_DGST_SHA384, xsfRSAPSS},
    {xsmRSA_PSS_SHA512_MGF1, S::PSS, SB_ALGORITHM_DGST_SHA512, xsfRSAPSS},
    {xsmRSA_PSS_RIPEMD160_MGF1, S::PSS, SB_ALGORITHM_DGST_RIPEMD160, xsfRSAPSS},
    {xsmRSA_PSS_Whirlpool_MGF1, S::PSS, SB_ALGORITHM_DGST_WHIRLPOOL, xsfRSAPSS},
};

struct MACRow {
  TElXMLMACMethod method;
  int32_t algorithm;
};

constexpr MACRow kMACs[] = {
    {xmmHMAC_MD5, SB_ALGORITHM_MAC_HMACMD5},       {xmmHMAC_SHA1, SB_ALGORITHM_MAC_HMACSHA1},
    {xmmHMAC_SHA224, SB_ALGORITHM_MAC_HMACSHA224}, {xmmHMAC_SHA256, SB_ALGORITHM_MAC_HMACSHA256},
    {xmmHMAC_SHA384, SB_ALGORITHM_MAC_HMACSHA384}, {xmmHMAC_SHA512, SB_ALGORITHM_MAC_HMACSHA512},
    {xmmHMAC_RIPEMD160, SB_ALGORITHM_MAC_HMACRIPEMD160},
};

// The table's URI of a row (empty when it has none).
std::u16string_view URIOf(const TElCryptoAlgorithmInfo* info) {
  // A missing record and a record without a URI both come out as an empty view, so callers have
  // one case to handle.
  return info != nullptr && info->XmlDsigUri != nullptr ? std::u16string_view(info->XmlDsigUri) : std::u16string_view();
}
std::u16string_view URIOf(const DigestRow& r) { return URIOf(HashAlgorithmInfo(r.hash)); }
std::u16string_view URIOf(const SignatureRow& r) { return URIOf(SignatureAlgorithmInfo(r.scheme, r.hash)); }
std::u16string_view URIOf(const MACRow& r) { return URIOf(HashAlgorithmInfo(r.algorithm)); }
// An empty known URI marks a row that has none; without this test an empty input would match the
// first such row. The comparison is exact and case-sensitive.
bool SameURI(UStringView uri, std::u16string_view known) { return !known.empty() && uri == known; }

// Being noreturn lets the lookups end with this call and need no dummy return value.
[[noreturn]] void RaiseHashNotSupported() {
  throw EElXMLSecurityError(kErrHashNotSupported, "Hash algorithm not supported");
}

// Anything other than xsmGOST1994 gets the 2001 URI, so callers must check for the GOST family
// first.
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

// The inverse of DigestMethodToHashAlgorithm, over the same rows.
TElXMLDigestMethod HashAlgorithmToDigestMethod(int32_t code) {
  for (const DigestRow& r : kDigests)
    if (r.hash == code) return r.method;
  RaiseHashNotSupported();
}

// GOST is written with the default version of its URI, while URIToDigestMethod leaves the choice
// of accepted versions to IsEqual.
UString DigestMethodToURI(TElXMLDigestMethod digestMethod) {
  for (const DigestRow& r : kDigests)
    if (r.method == digestMethod)
      return r.method == xdmGOST ? xmlDigestMethodGOSTR3411().GetDefaultVersion() : UString(URIOf(r));
  return UString();
}

TElXMLDigestMethod URIToDigestMethod(UStringView uri) {
  for (const DigestRow& r : kDigests) {
    const bool match = r.method == xdmGOST ? xmlDigestMethodGOSTR3411().IsEqual(uri) : SameURI(uri, URIOf(r));
    if (match) return r.method;
  }
  throw EElXMLError(kErrHashNotSupported, FormatErrorMessage("Hash algorithm not supported: \"%s\"", {uri}));
}

TElXMLCanonicalizationMethod DocumentCanonicalizationMethod(UStringView uri) {
  try {
    return URIToCanonicalizationMethod(uri);
  } catch (const EElXMLSecurityError& e) {
    // Only the code for an unknown method is rethrown, with the URI added to the message; errors
    // with other codes pass through unchanged.
    if (e.ErrorCode() != kErrBadCanonMethod) throw;
    throw EElXMLSecurityError(kErrBadCanonMethod, FormatErrorMessage("Bad canonicalization method: \"%s\".", {uri}));
  }
}

// Goes from the signature row to its hash code and from there to the digest table: xsmGOST2001 has
// the GOST R 34.11-1994 hash and so yields xdmGOST.
TElXMLDigestMethod GetDigestMethodFromSignatureMethod(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod)  // rsa-pss without parameters hashes with SHA-256
      return r.hash == kPSSParams ? xdmSHA256 : HashAlgorithmToDigestMethod(r.hash);
  RaiseHashNotSupported();
}

UString SignatureMethodToURI(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod)
      return r.family == xsfGOST ? GOSTSignatureURI(r.method).GetDefaultVersion() : UString(URIOf(r));
  return UString();
}

TElXMLSignatureMethod URIToSignatureMethod(UStringView uri) {
  for (const SignatureRow& r : kSignatures) {
    const bool match = r.family == xsfGOST ? GOSTSignatureURI(r.method).IsEqual(uri) : SameURI(uri, URIOf(r));
    if (match) return r.method;
  }
  // These two identifiers are accepted for reading only and are tried after the table.
  // SignatureMethodToURI writes the table's URI, so a document read with one of them may be
  // written with a different identifier.
  if (uri == W3(u"/2001/04/xmldsig-more/rsa-ripemd160")) return xsmRSA_RIPEMD160;
  // RSA-SHA224 under the identifier this library wrote before it took RFC 6931's.
  if (uri == W3(u"/2007/05/xmldsig-more#rsa-sha224")) return xsmRSA_SHA224;
  throw EElXMLSecurityError(725764, FormatErrorMessage("Signature method is unknown or unsupported: %s", {uri}));
}

// Throws for a method without a row instead of returning a default family, so a caller cannot go
// on with the wrong kind of key.
TElXMLSignatureFamily SignatureMethodFamily(TElXMLSignatureMethod signatureMethod) {
  for (const SignatureRow& r : kSignatures)
    if (r.method == signatureMethod) return r.family;
  throw EElXMLSecurityError(725764, "Signature method is unknown or unsupported");
}

UString MACMethodToURI(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return UString(URIOf(r));
  return UString();
}

TElXMLMACMethod URIToMACMethod(UStringView uri) {
  for (const MACRow& r : kMACs)
    if (SameURI(uri, URIOf(r))) return r.method;
  throw EElXMLSecurityError(725764, FormatErrorMessage("Signature method is unknown or unsupported: %s", {uri}));
}

// The length is in bits, and 0 means that the method has no row. Each algorithm in kMACs needs an
// entry in the algorithm table, because the record is used here directly.
int32_t MACMethodOutputLength(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return HashAlgorithmInfo(r.algorithm)->DigestBits;
  return 0;
}

int32_t MACMethodToAlgorithm(TElXMLMACMethod macMethod) {
  for (const MACRow& r : kMACs)
    if (r.method == macMethod) return r.algorithm;
  throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
}

namespace xmldsig {

// Reads an element's text as a decimal integer, allowing blanks around it. The entire text must be
// consumed: for "20 bits" the parser stops after 2 of 7 characters and the call throws.
int32_t ReadCount(const TElXMLDOMElement* element) {
  UString text = StringTrim(GetStrictTextFromXMLElement(element));
  std::string digits = ToUTF8(text);
  size_t used = 0;
  int32_t value = 0;
  try {
    value = std::stoi(digits, &used);
  } catch (const std::exception&) {
    // Text that is no number and a number too large for an int both arrive here. Zero differs from
    // the size of non-empty text, and empty text is caught by its own test below.
    used = 0;
  }
  if (digits.empty() || used != digits.size())
    throw EConvertError("'" + digits + "' is not a valid integer value in " + ToUTF8(element->GetNodeName()));
  return value;
}

// The strict flag selects which text reader is used; the decoding is the same for both. A decoding
// failure is rethrown with the element's name, so the message shows where the bad data was.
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
  // The lookup's exception serves as the test for whether the algorithm is an HMAC at all.
  try {
    method = URIToMACMethod(algorithm);
  } catch (const EElXMLSecurityError&) {
    return;  // not an HMAC: the length means nothing to it
  }
  // A MAC cut short enough can be guessed: no fewer than 80 bits nor half the hash.
  const int32_t full = MACMethodOutputLength(method);
  // For HMAC-SHA1 the hash has 160 bits and the least is 80; for HMAC-SHA256 it is 128. For
  // HMAC-MD5 half the hash would be 64, so the floor of 80 applies.
  const int32_t least = std::max<int32_t>(80, full / 2);
  if (bits < least || bits > full)
    throw EElXMLSecurityError(kErrHMACMethod,
                              FormatErrorMessage("HMACOutputLength %d is refused for %s: it must be from %d to %d bits.",
                                                 {bits, algorithm, least, full}));
}

}  // namespace xmldsig

// The result is in octets and equals the digest size. The default covers the 512-bit digests
// (SHA-512, SHA3-512 and Whirlpool), and a new shorter digest would need its own case.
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

// 513 is the only code with a URI; another code gives an empty string, whereas the reverse lookup
// throws for a URI it does not know.
UString MaskGenerationFunctionToURI(int32_t code) {
  return code == 513 ? UString(kXMLDSigMoreNamespace) + u"MGF1" : UString();
}

int32_t URIToMaskGenerationFunction(UStringView uri) {
  if (uri == UString(kXMLDSigMoreNamespace) + u"MGF1") return 513;
  throw EElXMLSecurityError(kErrUnknownMGF,
                            FormatErrorMessage("Mask generation function is unknown or unsupported: %s", {uri}));
}

// Lower-casing first makes the prefixes case-insensitive. They are removed in two steps, so
// "urn:oid:1.2.840", "OID.1.2.840" and the bare "1.2.840" all reach StrToOID as the same text.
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
  // Looks at direct children only and returns the first match. The local name is compared without
  // regard to case, the namespace exactly.
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (c->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    if (e->NamespaceURIRef() == namespaceURI && WideLowerCase(e->LocalNameRef()) == WideLowerCase(name)) return e;
  }
  return nullptr;
}

bool IsXMLDSigElement(const TElXMLDOMElement* element) {
  return element != nullptr && InNamespaceOrUnboundPrefix(element, kXMLDSigNamespace, u"ds");
}

// Strips the leading zero octets of a big-endian number. 00 00 01 02 becomes 01 02, or 00 01 02
// with keepOneZero. The flag limits how many zeros are removed and never adds one, so 80 stays 80.
// A value of zeros only becomes empty, or a single 00 with the flag.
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
  // The null argument selects the overload below, which then passes no parameters to the hash.
  return CalculateDigest(buffer, size, digestMethod, nullptr, manager, provider);
}

ByteArray CalculateDigest(const void* buffer, int32_t size, TElXMLDigestMethod digestMethod,
                          const TElXMLAlgorithmParameters* parameters, TElCustomCryptoProviderManager* manager,
                          TElCustomCryptoProvider* provider) {
  // The hash function receives only a raw pointer to these parameters. Declared first, they are
  // destroyed after the hash and stay valid for as long as it exists.
  std::unique_ptr<TElRelativeDistinguishedName> params;
  if (parameters) params = parameters->GetCryptoProviderParameters();
  auto hash = NamingAlgorithm(DigestMethodToURI(digestMethod), [&] {
    return std::make_unique<TElHashFunction>(DigestMethodToHashAlgorithm(digestMethod), params.get(), manager, provider);
  });
  // With a size of zero the buffer is never read, and the result is the digest of empty input.
  if (size > 0) hash->Update(buffer, size);
  return hash->Finish();
}

// ---- GOST parameters ---------------------------------------------------------------------------

void TElXMLGOSTR3411Parameters::Clear() {
  TElXMLAlgorithmParameters::Clear();
  FParamSet.clear();
}

void TElXMLGOSTR3411Parameters::LoadFromXML(TElXMLDOMElement* element) {
  // Clearing comes before the null check, so a failed load leaves no values from an earlier
  // element behind.
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  FXMLElement = element;
  FParamSet = GetStrictTextFromXMLElement(element);
}

// The formatter is ignored, since the element holds nothing but text. The new element is not yet
// attached to the tree; inserting it is left to the caller.
TElXMLDOMElement* TElXMLGOSTR3411Parameters::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(u"urn:ietf:params:xml:ns:cpxmlsec", u"cpxmlsec:ParametersR3411");
  AddPrefixes(e, u"cpxmlsec", u"urn:ietf:params:xml:ns:cpxmlsec");
  if (!FParamSet.empty()) AddTextToXMLElement(FParamSet, e);
  FXMLElement = e;
  return e;
}

// Copies the parameter set alone, so the clone is not tied to the element that this object was
// loaded from or saved to. A field added to the class has to be copied here too.
std::unique_ptr<TElXMLAlgorithmParameters> TElXMLGOSTR3411Parameters::Clone() const {
  auto c = std::make_unique<TElXMLGOSTR3411Parameters>();
  c->FParamSet = FParamSet;
  return c;
}

}  // namespace selvaro

namespace selvaro {

// ---- RSA-PSS parameters ------------------------------------------------------------------------

namespace {

// The caller passes a qualified name such as "pss:SaltLength"; the number is written in decimal,
// the form ReadCount expects.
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

// These defaults agree with one another: 32 is what DigestMethodSaltLength gives for SHA-256.
// LoadFromXML starts from them, so they also apply to elements that are missing from the XML.
void TElXMLRSAPSSParameters::Clear() {
  TElXMLAlgorithmParameters::Clear();
  FDigestMethod = xdmSHA256;
  FMaskGenerationFunction = 513;
  FSaltLength = 32;
  FTrailerField = 1;
}

// The order of the steps matters: the digest comes first because both the default salt length and
// the check of the mask's digest depend on it. Values are stored as they are read, so an exception
// part-way leaves the earlier ones in place.
void TElXMLRSAPSSParameters::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  // The local name must match exactly. The namespace may be replaced by the prefix "pss", which
  // admits an element whose prefix is not bound to the expected namespace.
  if (element->LocalNameRef() != u"RSAPSSParams" ||
      !(element->NamespaceURIRef() == kXMLDSigMoreNamespace || element->PrefixRef() == u"pss"))
    throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  if (TElXMLDOMElement* dm = FindChildElementSig(element, u"DigestMethod"))
    FDigestMethod = URIToDigestMethod(dm->GetAttribute(u"Algorithm"));
  // Without a SaltLength the salt is as long as the digest named here.
  FSaltLength = DigestMethodSaltLength(FDigestMethod);
  if (TElXMLDOMElement* mgf = FindChildElement(element, u"MaskGenerationFunction", kXMLDSigMoreNamespace, u"pss")) {
    // An element without an Algorithm attribute is taken to mean MGF1.
    UString uri = mgf->HasAttribute(u"Algorithm") ? mgf->GetAttribute(u"Algorithm") : MaskGenerationFunctionToURI(513);
    FMaskGenerationFunction = URIToMaskGenerationFunction(uri);
    // The key's mask hash is the signature's: another one cannot be honoured.
    if (TElXMLDOMElement* mdm = FindChildElementSig(mgf, u"DigestMethod"))
      if (URIToDigestMethod(mdm->GetAttribute(u"Algorithm")) != FDigestMethod)
        throw EElXMLSecurityError(kErrUnknownMGF,
                                  FormatErrorMessage("Mask generation function is unknown or unsupported: %s",
                                                     {uri + u" (" + mdm->GetAttribute(u"Algorithm") + u")"}));
  }
  // An explicit length replaces the one derived from the digest: with SHA-512 the salt is 64
  // octets unless this element says otherwise.
  if (TElXMLDOMElement* salt = FindChildElement(element, u"SaltLength", kXMLDSigMoreNamespace, u"pss"))
    FSaltLength = ReadCount(salt);
  if (TElXMLDOMElement* trailer = FindChildElement(element, u"TrailerField", kXMLDSigMoreNamespace, u"pss"))
    FTrailerField = ReadCount(trailer);
}

// Builds the whole parameter element, writing salt length and trailer field even when they hold
// their defaults, so that the reader does not have to assume them.
TElXMLDOMElement* TElXMLRSAPSSParameters::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(kXMLDSigMoreNamespace, u"pss:RSAPSSParams");
  // Holds the new root while its children are added; Release at the end hands it to the caller, so
  // a further return path would need the same call.
  ElementGuard guard(document, e);
  AddPrefixes(e, u"pss", kXMLDSigMoreNamespace);
  // Routes insertions through the formatter when there is one, and uses a plain AppendChild
  // otherwise.
  auto append = [&](TElXMLDOMElement* parent, TElXMLDOMElement* child) {
    if (formatter) formatter->AppendElement(parent, child);
    else parent->AppendChild(child);
  };
  append(e, NewDigestMethod(document, FDigestMethod));
  TElXMLDOMElement* mgf = document->CreateElementNS(kXMLDSigMoreNamespace, u"pss:MaskGenerationFunction");
  mgf->SetAttribute(u"Algorithm", MaskGenerationFunctionToURI(FMaskGenerationFunction));
  // The mask repeats the signature's digest, because LoadFromXML refuses an element in which the
  // two differ.
  append(mgf, NewDigestMethod(document, FDigestMethod));
  append(e, mgf);
  append(e, NewWithText(document, kXMLDSigMoreNamespace, u"pss:SaltLength", FSaltLength));
  append(e, NewWithText(document, kXMLDSigMoreNamespace, u"pss:TrailerField", FTrailerField));
  FXMLElement = e;
  return guard.Release();
}

// Relies on the copy constructor, so a field added to the class is carried over without a change
// here, unlike in the GOST clone, which copies its field by name.
std::unique_ptr<TElXMLAlgorithmParameters> TElXMLRSAPSSParameters::Clone() const {
  return std::make_unique<TElXMLRSAPSSParameters>(*this);
}

}  // namespace selvaro
