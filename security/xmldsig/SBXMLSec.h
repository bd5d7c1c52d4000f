// The signature engine's algorithm tables (digest, signature and MAC methods), the ds:Reference
// object with its digest computation and the owning list of references, and the small routines
// the engine shares: child lookups by namespace, CryptoBinary integers, one-shot digests, MGF
// URIs and URN-written object identifiers.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/xml/SBXMLCore.h"
#include "security/xmldsig/SBXMLTransform.h"

namespace selvaro {

class TElHashFunction;
class TElCustomCryptoProvider;
class TElCustomCryptoProviderManager;

inline constexpr char16_t kXMLDSigNamespace[] = u"http://www.w3.org/2000/09/xmldsig#";
inline constexpr char16_t kXMLEncNamespace[] = u"http://www.w3.org/2001/04/xmlenc#";
inline constexpr char16_t kXMLEnc11Namespace[] = u"http://www.w3.org/2009/xmlenc11#";
inline constexpr char16_t kXMLDSigMoreNamespace[] = u"http://www.w3.org/2007/05/xmldsig-more#";
inline constexpr char16_t kXMLExclC14NNamespace[] = u"http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr char16_t kXMLEnvelopedSignatureURI[] = u"http://www.w3.org/2000/09/xmldsig#enveloped-signature";

enum TElXMLDigestMethod : uint8_t {
  xdmMD5 = 0,
  xdmSHA1 = 1,
  xdmSHA224 = 2,
  xdmSHA256 = 3,
  xdmSHA384 = 4,
  xdmSHA512 = 5,
  xdmRIPEMD160 = 6,
  xdmGOST = 7,
  xdmWhirlpool = 8,
  xdmSHA3_224 = 9,
  xdmSHA3_256 = 10,
  xdmSHA3_384 = 11,
  xdmSHA3_512 = 12,
};

enum TElXMLSignatureMethod : uint8_t {
  xsmDSS = 0,
  xsmRSA_MD5 = 1,
  xsmRSA_SHA1 = 2,
  xsmRSA_SHA256 = 3,
  xsmRSA_SHA384 = 4,
  xsmRSA_SHA512 = 5,
  xsmRSA_RIPEMD160 = 6,
  xsmECDSA_SHA1 = 7,
  xsmGOST1994 = 8,
  xsmGOST2001 = 9,
  xsmRSA_SHA224 = 10,
  xsmRSA_Whirlpool = 11,
  xsmDSA_SHA256 = 12,
  xsmECDSA_SHA224 = 13,
  xsmECDSA_SHA256 = 14,
  xsmECDSA_SHA384 = 15,
  xsmECDSA_SHA512 = 16,
  xsmECDSA_RIPEMD160 = 17,
  xsmECDSA_Whirlpool = 18,
  xsmRSA_PSS = 19,
  xsmRSA_PSS_MD5_MGF1 = 20,
  xsmRSA_PSS_SHA1_MGF1 = 21,
  xsmRSA_PSS_SHA224_MGF1 = 22,
  xsmRSA_PSS_SHA256_MGF1 = 23,
  xsmRSA_PSS_SHA384_MGF1 = 24,
  xsmRSA_PSS_SHA512_MGF1 = 25,
  xsmRSA_PSS_RIPEMD160_MGF1 = 26,
  xsmRSA_PSS_Whirlpool_MGF1 = 27,
};

enum TElXMLMACMethod : uint8_t {
  xmmHMAC_MD5 = 0,
  xmmHMAC_SHA1 = 1,
  xmmHMAC_SHA224 = 2,
  xmmHMAC_SHA256 = 3,
  xmmHMAC_SHA384 = 4,
  xmmHMAC_SHA512 = 5,
  xmmHMAC_RIPEMD160 = 6,
};

enum TElXMLSigMethodType : uint8_t { xmtSig = 0, xmtMAC = 1 };

// The signing families of the signature methods.
enum TElXMLSignatureFamily : uint8_t { xsfDSA, xsfRSA, xsfECDSA, xsfGOST, xsfRSAPSS };

// Parameters of a digest or signature algorithm.
class TElXMLAlgorithmParameters : public TElXMLCustomElement {
 public:
  virtual std::unique_ptr<TElXMLAlgorithmParameters> Clone() const = 0;
  // A new provider parameter list (the caller's), or none.
  virtual std::unique_ptr<TElRelativeDistinguishedName> GetCryptoProviderParameters() const = 0;
  void CollectElements(TElXMLElementSlots& elements) { elements.push_back(&FXMLElement); }
};

// GOST R 34.11 digest parameters (child "ParametersR3411"): kept as the element's parameter-set
// URN; no provider here computes the digest.
class TElXMLGOSTR3411Parameters : public TElXMLAlgorithmParameters {
 public:
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  std::unique_ptr<TElXMLAlgorithmParameters> Clone() const override;
  std::unique_ptr<TElRelativeDistinguishedName> GetCryptoProviderParameters() const override { return nullptr; }
  const UString& GetParamSet() const { return FParamSet; }
  void SetParamSet(UStringView v) { FParamSet = UString(v); }

 private:
  UString FParamSet;
};

// RSASSA-PSS parameters of the rsa-pss signature method (RFC 6931): the child "pss:RSAPSSParams"
// of ds:SignatureMethod. Absent children take the defaults: SHA-256, MGF1, a salt as long as
// the digest, trailer field 1.
class TElXMLRSAPSSParameters : public TElXMLAlgorithmParameters {
 public:
  TElXMLRSAPSSParameters() = default;
  // The defaults.
  void Clear() override;
  // 725009 for another element; 725763 for an unknown digest, 725765 for a mask generation
  // function other than MGF1 with the same digest; a count that is no decimal number raises the
  // conversion error.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  std::unique_ptr<TElXMLAlgorithmParameters> Clone() const override;
  std::unique_ptr<TElRelativeDistinguishedName> GetCryptoProviderParameters() const override { return nullptr; }

  TElXMLDigestMethod GetDigestMethod() const { return FDigestMethod; }
  void SetDigestMethod(TElXMLDigestMethod v) { FDigestMethod = v; }
  // The mask generation function's code (513, MGF1, the only one known).
  int32_t GetMaskGenerationFunction() const { return FMaskGenerationFunction; }
  void SetMaskGenerationFunction(int32_t v) { FMaskGenerationFunction = v; }
  int32_t GetSaltLength() const { return FSaltLength; }
  void SetSaltLength(int32_t v) { FSaltLength = v; }
  int32_t GetTrailerField() const { return FTrailerField; }
  void SetTrailerField(int32_t v) { FTrailerField = v; }

 private:
  TElXMLDigestMethod FDigestMethod = xdmSHA256;
  int32_t FMaskGenerationFunction = 513;
  int32_t FSaltLength = 32;
  int32_t FTrailerField = 1;
};

class TElXMLReference : public TElXMLCustomElement {
 public:
  TElXMLReference();
  ~TElXMLReference() override;

  void Clear() override;
  // 725003 without an element, 725009 for a local name other than Reference, 725010 without
  // DigestMethod or DigestValue, 725763 for an unknown digest URI.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void CollectElements(TElXMLElementSlots& elements);
  std::unique_ptr<TElXMLReference> Clone() const;

  TElXMLDigestMethod GetDigestMethod() const { return FDigestMethod; }
  void SetDigestMethod(TElXMLDigestMethod value);
  const ByteArray& GetDigestValue() const { return FDigestValue; }
  void SetDigestValue(const ByteArray& value) { FDigestValue = value; }
  TElXMLAlgorithmParameters* GetDigestMethodParameters() const { return FDigestMethodParameters.get(); }
  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  const UString& GetRefType() const { return FRefType; }
  void SetRefType(UStringView v) { FRefType = UString(v); }
  const UString& GetURI() const { return FURI; }
  // Sets HasURI too, so that an empty URI is still written.
  void SetURI(UStringView value);
  bool GetHasURI() const { return FHasURI; }
  // False also empties the URI.
  void SetHasURI(bool value);
  const ByteArray& GetURIData() const { return FURIData; }
  void SetURIData(const ByteArray& value);
  TElXMLDOMNode* GetURINode() const { return FURINode; }
  void SetURINode(TElXMLDOMNode* v) { FURINode = v; }
  TElXMLNodeSet* GetURINodes() const { return FURINodes; }
  void SetURINodes(TElXMLNodeSet* v) { FURINodes = v; }
  std::istream* GetURIStream() const { return FURIStream; }
  void SetURIStream(std::istream* v) { FURIStream = v; }
  int64_t GetURIStreamOffset() const { return FURIStreamOffset; }
  void SetURIStreamOffset(int64_t v) { FURIStreamOffset = v; }
  int64_t GetURIStreamCount() const { return FURIStreamCount; }
  void SetURIStreamCount(int64_t v) { FURIStreamCount = v; }
  TElXMLTransformChain& GetTransformChain() const { return *FTransformChain; }

  bool IsURIResolved() const;
  // Feeds the transformed content into hashFunc (725505 without content, 725506 when the chain
  // gives nothing).
  void ProcessData(TElHashFunction& hashFunc, TElXMLCanonicalizationMethod method = xcmCanon);
  // DigestValue := the digest of the content.
  void UpdateDigestValue(TElCustomCryptoProviderManager* manager = nullptr, TElCustomCryptoProvider* provider = nullptr);

 private:
  // A same-document reference by "" or a bare "#id" selects a node set without comments.
  bool IsCommentFreeURI() const;

  TElXMLDigestMethod FDigestMethod = xdmSHA1;
  ByteArray FDigestValue;
  std::unique_ptr<TElXMLAlgorithmParameters> FDigestMethodParameters;
  UString FID;
  UString FRefType;
  UString FURI;
  ByteArray FURIData;
  TElXMLDOMNode* FURINode = nullptr;
  TElXMLNodeSet* FURINodes = nullptr;
  std::istream* FURIStream = nullptr;
  int64_t FURIStreamOffset = 0;
  int64_t FURIStreamCount = 0;
  std::unique_ptr<TElXMLTransformChain> FTransformChain;
  bool FHasURI = false;
  bool FURIDataFlag = false;
};

// Owns its references.
class TElXMLReferenceList {
 public:
  TElXMLReferenceList() = default;
  virtual ~TElXMLReferenceList() = default;
  TElXMLReferenceList(const TElXMLReferenceList&) = delete;
  TElXMLReferenceList& operator=(const TElXMLReferenceList&) = delete;

  virtual void Clear() { FRefs.clear(); }
  int32_t Add();
  // -1 for none.
  int32_t Add(std::unique_ptr<TElXMLReference> reference);
  void Insert(int32_t index, std::unique_ptr<TElXMLReference> reference);
  // 724995 outside 0..Count-1.
  void Delete(int32_t index);
  TElXMLReference* GetReference(int32_t index) const;
  int32_t IndexOf(const TElXMLReference* reference) const;
  int32_t GetCount() const { return static_cast<int32_t>(FRefs.size()); }

 private:
  std::vector<std::unique_ptr<TElXMLReference>> FRefs;
};

TElXMLDOMElement* FindChildElementSig(const TElXMLDOMElement* element, UStringView name);
TElXMLDOMElement* FindChildElementEnc(const TElXMLDOMElement* element, UStringView name);
// The first child element with that local name (case ignored) in exactly that namespace.
TElXMLDOMElement* FindChildElementXAdES(const TElXMLDOMElement* element, UStringView name, UStringView namespaceURI);
// True for an element in the XML-DSig namespace, or with the prefix "ds" bound to none.
bool IsXMLDSigElement(const TElXMLDOMElement* element);

// Leading zero octets removed; with keepOneZero one stays in front when there were any, and a
// value with none or exactly one comes back as it is.
ByteArray ToCryptoBinary(const ByteArray& value, bool keepOneZero = true);

ByteArray CalculateDigest(const void* buffer, int32_t size, TElXMLDigestMethod digestMethod,
                          TElCustomCryptoProviderManager* manager = nullptr,
                          TElCustomCryptoProvider* provider = nullptr);
ByteArray CalculateDigest(const void* buffer, int32_t size, TElXMLDigestMethod digestMethod,
                          const TElXMLAlgorithmParameters* parameters, TElCustomCryptoProviderManager* manager,
                          TElCustomCryptoProvider* provider);

// 725763 "Hash algorithm not supported" for values or codes outside the tables; from
// URIToDigestMethod it names the URI: "Hash algorithm not supported: \"urn:x\"".
int32_t DigestMethodToHashAlgorithm(TElXMLDigestMethod digestMethod);
TElXMLDigestMethod HashAlgorithmToDigestMethod(int32_t code);
UString DigestMethodToURI(TElXMLDigestMethod digestMethod);
TElXMLDigestMethod URIToDigestMethod(UStringView uri);
// URIToCanonicalizationMethod for a URI a document gives (the empty one is Canonical XML 1.0):
// its refusal (EElXMLSecurityError 725057) names the URI, "Bad canonicalization method: \"urn:x\".".
TElXMLCanonicalizationMethod DocumentCanonicalizationMethod(UStringView uri);
TElXMLDigestMethod GetDigestMethodFromSignatureMethod(TElXMLSignatureMethod signatureMethod);
UString SignatureMethodToURI(TElXMLSignatureMethod signatureMethod);
// 725764 for an unknown URI.
TElXMLSignatureMethod URIToSignatureMethod(UStringView uri);
TElXMLSignatureFamily SignatureMethodFamily(TElXMLSignatureMethod signatureMethod);
UString MACMethodToURI(TElXMLMACMethod macMethod);
TElXMLMACMethod URIToMACMethod(UStringView uri);
int32_t MACMethodOutputLength(TElXMLMACMethod macMethod);
// The MAC algorithm code (0x7301 HMAC-SHA1, ...); 725778 "HMAC method not supported." for a
// value outside the table.
int32_t MACMethodToAlgorithm(TElXMLMACMethod macMethod);
// The salt length RFC 6931 gives a PSS method of that digest: the digest's length in bytes.
int32_t DigestMethodSaltLength(TElXMLDigestMethod digestMethod);

UString MaskGenerationFunctionToURI(int32_t code);
// 725765 for any URI but MGF1's.
int32_t URIToMaskGenerationFunction(UStringView uri);
// "urn:oid:1.2.3" (or "oid.1.2.3", or the bare dotted form) as OID content octets.
ByteArray URNStrToOID(UStringView text);

}  // namespace selvaro
