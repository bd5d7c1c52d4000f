/*
 * Reads and writes the KeyInfo element of an XML signature together with the key items inside it:
 * RSA key values, X.509 data, retrieval methods and plain nodes kept as copies.
 * TElXMLKeyInfo::LoadFromXML picks an item type for a child by its name and namespace, lets the
 * item load itself and appends it; SaveToXML walks the same list and appends what the items give
 * back. SetKeyData goes the other way, building the list from a key the caller holds. A list slot
 * has a plain pointer and, for items the list owns, an owner, so borrowed key data outlives the
 * list.
 */
#include "security/xmldsig/SBXMLKeyInfo.h"

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/pki/SBX509Ext.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLRDN.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"
#include "security/xmldsig/internal/ElementGuard.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// Takes null and nodes of any kind, so callers can pass an unchecked node and get false instead of
// a bad cast.
bool IsDSig(const TElXMLDOMNode* n, UStringView localName) {
  if (!n || n->GetNodeType() != ELEMENT_NODE) return false;
  auto* e = static_cast<const TElXMLDOMElement*>(n);
  return e->LocalNameRef() == localName && IsXMLDSigElement(e);
}

TElXMLDOMElement* NewDSig(TElXMLDOMDocument* document, UStringView name) {
  return document->CreateElementNS(kXMLDSigNamespace, name);
}

void Append(TElXMLDOMElement* parent, TElXMLDOMElement* child, TElXMLCustomFormatter* formatter) {
  if (formatter) formatter->AppendElement(parent, child);
  else parent->AppendChild(child);
}

// Without a formatter an empty text adds no text node, and the child is written as an empty
// element. The text node is made by the document of parent, so parent and child must belong to the
// same one.
void AppendWithText(TElXMLDOMElement* parent, TElXMLDOMElement* child, const UString& text, TElXMLTextType type,
                    TElXMLCustomFormatter* formatter) {
  if (formatter) {
    formatter->AppendElementWithText(parent, child, text, type);
    return;
  }
  if (!text.empty()) child->AppendChild(parent->GetOwnerDocument()->CreateTextNode(text));
  parent->AppendChild(child);
}


bool IsDecimal(UStringView s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// A certificate's serial is a DER integer, in two's complement: with its top bit set it is
// negative, and X509SerialNumber holds it as a signed decimal integer.
ByteArray NegateTwosComplement(ByteArray bytes) {
  for (auto& b : bytes) b = uint8_t(~b);
  // Adds one to the inverted bytes from the last byte up, and stops at the first byte that does
  // not wrap to zero. FF 7F (-129) inverts to 00 80 and becomes 00 81 (129).
  for (size_t i = bytes.size(); i-- > 0;)
    if (++bytes[i] != 0) break;
  return bytes;
}

UString SerialToDecimal(const ByteArray& serial) {
  // The top bit of the first byte decides the sign. 00 81 is written "129", and FF 7F is negated
  // first and written "-129".
  if (serial.empty() || !(serial[0] & 0x80)) return ConvertBinaryToBigInt(serial);
  return u"-" + ConvertBinaryToBigInt(NegateTwosComplement(serial));
}

// Decimal text (with an optional minus sign) as the DER content of that integer.
ByteArray DecimalToSerial(UStringView text) {
  const bool negative = text.size() > 1 && text[0] == u'-';
  // Unsigned, with a zero byte ahead of a top bit that is set.
  ByteArray bytes = ConvertBigIntToBinary(negative ? text.substr(1) : text);
  // Zero has no negative form, so "-0" gives the same single zero byte as "0".
  if (!negative || (bytes.size() == 1 && bytes[0] == 0)) return bytes;
  // The zero byte ahead of a set top bit turns into an FF that may be spare. "-128" goes 00 80,
  // then FF 80, and is cut to 80; "-129" goes 00 81, then FF 7F, and stays, since 7F alone would
  // read as positive.
  bytes = NegateTwosComplement(std::move(bytes));
  // The shortest form: a leading 0xFF goes while the byte after it keeps the sign.
  size_t drop = 0;
  while (drop + 1 < bytes.size() && bytes[drop] == 0xFF && (bytes[drop + 1] & 0x80)) ++drop;
  bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(drop));
  return bytes;
}

}  // namespace

// ---- opaque items ----------------------------------------------------------------------------

TElXMLDOMElement* TElXMLKeyInfoOpaqueData::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  // Only an element can be handed back as one, so a missing or non-element node gives null, which
  // TElXMLKeyInfo::SaveToXML takes as nothing to write.
  if (!document || !FElement || FElement->GetNodeType() != ELEMENT_NODE) return nullptr;
  return static_cast<TElXMLDOMElement*>(FElement->CloneNode(true, document));
}

// ---- HMAC key --------------------------------------------------------------------------------

TElXMLKeyInfoHMACData::TElXMLKeyInfoHMACData(bool ownResources, TElCustomCryptoProviderManager* manager,
                                             TElCustomCryptoProvider* provider)
    : TElXMLKeyInfoData(ownResources, manager, provider), FKey(std::make_unique<TElHMACKeyMaterial>(provider)) {}

TElXMLKeyInfoHMACData::~TElXMLKeyInfoHMACData() = default;

// ---- RSA key value ---------------------------------------------------------------------------

TElXMLKeyInfoRSAData::TElXMLKeyInfoRSAData(bool ownResources, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider* provider)
    : TElXMLKeyInfoAsymmetricData(ownResources, manager, provider),
      FRSAKeyMaterial(std::make_unique<TElRSAKeyMaterial>(manager, provider)) {}

TElXMLKeyInfoRSAData::~TElXMLKeyInfoRSAData() = default;

void TElXMLKeyInfoRSAData::Update() {
  // Modulus and exponent are copies of what the key material holds, and SaveToXML writes the
  // copies. If either getter throws, both are emptied, so no new modulus is left beside an old
  // exponent, and the error goes on to the caller.
  try {
    FModulus = FRSAKeyMaterial->PublicModulus();
    FExponent = FRSAKeyMaterial->PublicExponent();
  } catch (...) {
    FModulus.clear();
    FExponent.clear();
    throw;
  }
}

// Both values are emptied before the node is checked, so a refused node does not leave the numbers
// of an earlier load behind. The key material is replaced only at the end, once both values have
// been read and encoded.
void TElXMLKeyInfoRSAData::LoadFromXML(TElXMLDOMNode* node) {
  FModulus.clear();
  FExponent.clear();
  if (!node) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (!IsDSig(node, u"KeyValue")) throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  TElXMLDOMElement* rsa = FindChildElementSig(static_cast<TElXMLDOMElement*>(node), u"RSAKeyValue");
  if (!rsa) throw EElXMLError(kErrElementNotFound, FormatErrorMessage("XML element '%s' not found.", {"RSAKeyValue"}));
  bool haveModulus = false, haveExponent = false;
  for (TElXMLDOMNode* c = rsa->GetFirstChild(); c; c = c->GetNextSibling()) {
    // Text and comments between the children are skipped. Any other node, or an element outside
    // the signature namespace, is refused, not ignored.
    if (IsTextOrComment(c)) continue;
    auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
    if (!e || !IsXMLDSigElement(e)) throw EElXMLError(kErrInvalidNode, "Invalid XML node.");
    if (e->LocalNameRef() == u"Modulus") {
      FModulus = Base64OfElement(e);
      // Records that the element was there, whatever it held; an empty value is left for the
      // encoding below to judge. If Modulus or Exponent stands twice, the last one counts.
      haveModulus = true;
    } else if (e->LocalNameRef() == u"Exponent") {
      FExponent = Base64OfElement(e);
      haveExponent = true;
    } else {
      throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
    }
  }
  if (!haveModulus || !haveExponent) throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  int32_t size = 0;
  ByteArray alg = SB_OID_RSAENCRYPTION;
  // Called with no buffer, only to learn the size. The second call, below, fills a buffer of that
  // size and sets size again, and the buffer is then cut to what was really written.
  EncodePublicKey(FModulus.data(), static_cast<int32_t>(FModulus.size()), FExponent.data(),
                  static_cast<int32_t>(FExponent.size()), alg, nullptr, size, false);
  ByteArray spki(static_cast<size_t>(size > 0 ? size : 0));
  if (size <= 0 || !EncodePublicKey(FModulus.data(), static_cast<int32_t>(FModulus.size()), FExponent.data(),
                                    static_cast<int32_t>(FExponent.size()), alg, spki.data(), size, false))
    throw EElPublicKeyCryptoError(kErrInvalidPublicKey, "Invalid public key");
  spki.resize(static_cast<size_t>(size));
  // The bytes are binary, not PEM text, so the flag is cleared before the key is loaded.
  FRSAKeyMaterial->SetPEMEncode(false);
  FRSAKeyMaterial->LoadPublic(spki.data(), size);
}

TElXMLDOMElement* TElXMLKeyInfoRSAData::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* kv = NewDSig(document, u"KeyValue");
  ElementGuard guard(document, kv);
  TElXMLDOMElement* rsa = NewDSig(document, u"RSAKeyValue");
  // A CryptoBinary has no leading zero octets, whatever the stored value carries.
  AppendWithText(rsa, NewDSig(document, u"Modulus"), ConvertToBase64String(ToCryptoBinary(FModulus, false)), ttBase64,
                 formatter);
  AppendWithText(rsa, NewDSig(document, u"Exponent"), ConvertToBase64String(ToCryptoBinary(FExponent, false)),
                 ttBase64, formatter);
  Append(kv, rsa, formatter);
  return guard.Release();
}

// ---- issuer serial ---------------------------------------------------------------------------

TElXMLIssuerSerial::TElXMLIssuerSerial() : TElXMLIssuerSerial(u"X509IssuerSerial", kXMLDSigNamespace, u"ds") {}

TElXMLIssuerSerial::TElXMLIssuerSerial(UStringView name, UStringView namespaceURI, UStringView prefix)
    : FName(name), FNamespaceURI(namespaceURI), FPrefix(prefix) {}

void TElXMLIssuerSerial::Clear() {
  TElXMLCustomElement::Clear();
  FIssuerRDN.Clear();
  FSerialNumber.clear();
}

// Clears first, so a refused element leaves the object empty and FXMLElement is set only for an
// element that passed the name and namespace check. Both children are optional: a missing one
// leaves its field empty.
void TElXMLIssuerSerial::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLSecurityError(kErrNoElement, "No XML element available.");
  if (element->LocalNameRef() != FName || !InNamespaceOrUnboundPrefix(element, FNamespaceURI, FPrefix))
    throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  if (TElXMLDOMElement* sn = FindChildElementSig(element, u"X509SerialNumber")) {
    UString text = StringTrim(GetStrictTextFromXMLElement(sn));
    // Decimal text is decimal, leading zero or not, signed or not; hexadecimal is only a
    // fallback.
    UStringView digits = text;
    // The sign is taken off only for the digit test; the conversion gets the whole text. "-5"
    // passes as decimal and becomes FB, "10" is ten and becomes 0A, and "1F" fails the test and is
    // read as hexadecimal.
    if (digits.size() > 1 && digits[0] == u'-') digits.remove_prefix(1);
    FSerialNumber = IsDecimal(digits) ? DecimalToSerial(text) : ConvertBigIntToBinary(text, true);
  }
  if (TElXMLDOMElement* in = FindChildElementSig(element, u"X509IssuerName"))
    ExtractRDN(GetStrictTextFromXMLElement(in), FIssuerRDN);
}

TElXMLDOMElement* TElXMLIssuerSerial::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(FNamespaceURI, FName);
  ElementGuard guard(document, e);
  // The element itself takes the name and namespace given to the constructor, but its two children
  // are written in the signature namespace whatever that is.
  AppendWithText(e, NewDSig(document, u"X509IssuerName"), FormatRDN(FIssuerRDN), ttNormal, formatter);
  UString serial = FHexSerialNumber ? BinaryToString(FSerialNumber) : SerialToDecimal(FSerialNumber);
  AppendWithText(e, NewDSig(document, u"X509SerialNumber"), serial, ttNormal, formatter);
  // From here on the object points at the element just written, not at the one it was loaded from.
  FXMLElement = e;
  return guard.Release();
}

// ---- X.509 data ------------------------------------------------------------------------------

TElXMLKeyInfoX509Data::TElXMLKeyInfoX509Data(bool ownResources, TElCustomCryptoProviderManager* manager,
                                             TElCustomCryptoProvider* provider)
    : TElXMLKeyInfoAsymmetricData(ownResources, manager, provider) {}

TElXMLKeyInfoX509Data::~TElXMLKeyInfoX509Data() { ReleaseResources(); }

// FCertificate and FCertStorage are what the other methods use, and the owned pointers only decide
// who frees the objects. The plain pointers go first, so none is left pointing at a freed object.
void TElXMLKeyInfoX509Data::ReleaseResources() {
  FCertificate = nullptr;
  FCertStorage = nullptr;
  FOwnedCertificate.reset();
  FOwnedCertStorage.reset();
}

void TElXMLKeyInfoX509Data::SetCertificate(TElX509Certificate* value) {
  // Needed for more than speed: resetting the owner to the pointer it already holds would free the
  // certificate and keep the dead pointer.
  if (value == FCertificate) return;
  // The item takes the certificate over only while FOwnResources is set. Otherwise the owner is
  // emptied, which still frees a certificate owned from before.
  FOwnedCertificate.reset(FOwnResources ? value : nullptr);
  FCertificate = value;
}

void TElXMLKeyInfoX509Data::SetCertStorage(TElCustomCertStorage* value) {
  // Guards the owner against being reset to its own pointer, as in SetCertificate.
  if (value == FCertStorage) return;
  FOwnedCertStorage.reset(FOwnResources ? value : nullptr);
  FCertStorage = value;
}

// Forgets what was derived or read, but keeps the certificate, the storage and FIncludeDataParams,
// because Update rebuilds the lists from those two sources. The generated key value is only
// forgotten here, since the KeyInfo list it was added to owns it.
void TElXMLKeyInfoX509Data::Clear() {
  FIssuerSerials.clear();
  FSubjectRDNs.clear();
  FSKIs.clear();
  FCRLData.clear();
  FGeneratedKeyValue = nullptr;
}

const TElRelativeDistinguishedName& TElXMLKeyInfoX509Data::GetIssuerRDNs(int32_t index) const {
  if (index < 0 || index >= GetIssuerSerialCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return FIssuerSerials[static_cast<size_t>(index)]->GetIssuerRDN();
}

const ByteArray& TElXMLKeyInfoX509Data::GetSerialNumbers(int32_t index) const {
  if (index < 0 || index >= GetIssuerSerialCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return FIssuerSerials[static_cast<size_t>(index)]->GetSerialNumber();
}

const TElRelativeDistinguishedName& TElXMLKeyInfoX509Data::GetSubjectRDNs(int32_t index) const {
  if (index < 0 || index >= GetSubjectRDNCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return FSubjectRDNs[static_cast<size_t>(index)];
}

const ByteArray& TElXMLKeyInfoX509Data::GetSKIs(int32_t index) const {
  if (index < 0 || index >= GetSKICount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  return FSKIs[static_cast<size_t>(index)];
}

// Adds one issuer serial and one subject name for each certificate, but a key identifier only when
// the extension is present. The lists therefore need not run in step: if only the second of two
// certificates has the extension, its identifier is GetSKIs(0) while its subject is
// GetSubjectRDNs(1).
void TElXMLKeyInfoX509Data::AddCertificateEntries(TElX509Certificate& certificate) {
  auto is = std::make_unique<TElXMLIssuerSerial>();
  is->GetIssuerRDN().Assign(certificate.GetIssuerRDN());
  is->SetSerialNumber(certificate.GetSerialNumber());
  FIssuerSerials.push_back(std::move(is));
  FSubjectRDNs.push_back(certificate.GetSubjectRDN());
  if (certificate.GetExtensions().IsIncluded(ceSubjectKeyIdentifier))
    FSKIs.push_back(certificate.GetExtensions().GetSubjectKeyIdentifier().GetKeyIdentifier());
}

void TElXMLKeyInfoX509Data::Update() {
  Clear();
  // A storage takes precedence over a single certificate: when both are set, the certificate must
  // be in the storage, and entries are made for every certificate there. With neither set the
  // lists stay empty.
  if (FCertStorage) {
    if (FCertificate && FCertStorage->IndexOf(*FCertificate) < 0)
      throw EElXMLSecurityError(kErrCertNotInStorage, "Signing Certificate not present in the Certificate Storage");
    for (int32_t i = 0; i < FCertStorage->GetCount(); ++i) AddCertificateEntries(*FCertStorage->GetCertificates(i));
  } else if (FCertificate) {
    AddCertificateEntries(*FCertificate);
  }
}

void TElXMLKeyInfoX509Data::LoadFromXML(TElXMLDOMNode* node) {
  Clear();
  if (!node) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (!IsDSig(node, u"X509Data")) throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  // Built up again from what the element holds, so a later save writes the kinds of data that were
  // read. It is reset only after the node has been accepted.
  FIncludeDataParams = 0;
  bool loadedCertificate = false;
  for (TElXMLDOMNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
    // Text, comments and elements of other namespaces are passed over without an error, unlike in
    // an RSA key value.
    if (c->GetNodeType() != ELEMENT_NODE || !IsXMLDSigElement(static_cast<TElXMLDOMElement*>(c))) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    const UString& name = e->LocalNameRef();
    if (name == u"X509IssuerSerial") {
      auto is = std::make_unique<TElXMLIssuerSerial>();
      is->LoadFromXML(e);
      // An entry without content is dropped and does not set its flag; subject names and key
      // identifiers below are treated alike.
      if (!is->IsEmpty()) {
        FIssuerSerials.push_back(std::move(is));
        FIncludeDataParams |= XkidBit(xkidX509IssuerSerial);
      }
    } else if (name == u"X509SubjectName") {
      TElRelativeDistinguishedName rdn;
      ExtractRDN(GetStrictTextFromXMLElement(e), rdn);
      if (rdn.GetCount() > 0) {
        FSubjectRDNs.push_back(std::move(rdn));
        FIncludeDataParams |= XkidBit(xkidX509SubjectName);
      }
    } else if (name == u"X509SKI") {
      ByteArray ski = Base64OfElement(e);
      if (!ski.empty()) {
        FSKIs.push_back(std::move(ski));
        FIncludeDataParams |= XkidBit(xkidX509SKI);
      }
    } else if (name == u"X509Certificate") {
      ByteArray der = Base64OfElement(e);
      if (der.empty()) continue;
      auto cert = std::make_unique<TElX509Certificate>();
      cert->LoadFromBuffer(ByteSpan(der.data(), der.size()));
      FIncludeDataParams |= XkidBit(xkidX509Certificate);
      // True for a storage the caller gave and, from the third certificate on, for the one made
      // below. Of three certificates, the first becomes FCertificate, the second moves both into a
      // new storage, and the third is added here.
      if (FCertStorage) {
        // A storage the item was given keeps being the caller's: it receives a copy.
        FCertStorage->Add(cert.get(), true);
        continue;
      }
      // What is loaded from here on belongs to the item, and so does any certificate or storage
      // set later.
      FOwnResources = true;
      if (!loadedCertificate) {
        // A certificate the caller set is only forgotten; the owned one of an earlier load goes.
        loadedCertificate = true;
        FCertificate = cert.get();
        FOwnedCertificate = std::move(cert);
        continue;
      }
      // A second certificate: both go to a storage of the item's own.
      auto storage = std::make_unique<TElMemoryCertStorage>();
      // The first certificate must be copied into the storage before its owner is reset below,
      // since that reset frees it. Afterwards FCertificate is null and the storage is the only
      // source.
      storage->Add(FCertificate, true);
      storage->Add(cert.get(), true);
      FCertificate = nullptr;
      FOwnedCertificate.reset();
      FCertStorage = storage.get();
      FOwnedCertStorage = std::move(storage);
    } else if (name == u"X509CRL") {
      // One CRL is held, so a later X509CRL element replaces an earlier one. The flag is set even
      // for empty content, which is why SaveToXML also checks that there are bytes to write.
      FCRLData = Base64OfElement(e);
      FIncludeDataParams |= XkidBit(xkidX509CRL);
    }
  }
}

TElXMLDOMElement* TElXMLKeyInfoX509Data::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = NewDSig(document, u"X509Data");
  ElementGuard guard(document, e);
  // FIncludeDataParams decides what is written, so a filled list whose flag is not set is left
  // out. The kinds come out in the fixed order below, not in the order they were read.
  auto has = [this](TElXMLKeyInfoX509DataParam p) { return (FIncludeDataParams & XkidBit(p)) != 0; };
  if (has(xkidX509IssuerSerial)) {
    for (auto& is : FIssuerSerials) {
      // The item's own setting is passed on just before each save, so it overrides whatever the
      // entry had.
      is->SetHexSerialNumber(FHexSerialNumber);
      Append(e, is->SaveToXML(document, formatter), formatter);
    }
  }
  if (has(xkidX509SubjectName))
    for (auto& rdn : FSubjectRDNs) AppendWithText(e, NewDSig(document, u"X509SubjectName"), FormatRDN(rdn), ttNormal, formatter);
  if (has(xkidX509SKI))
    for (auto& ski : FSKIs) AppendWithText(e, NewDSig(document, u"X509SKI"), ConvertToBase64String(ski), ttBase64, formatter);
  if (has(xkidX509Certificate)) {
    auto writeCert = [&](TElX509Certificate& cert) {
      ByteSpan der = cert.GetCertificateBinary();
      AppendWithText(e, NewDSig(document, u"X509Certificate"), ConvertToBase64String(ByteArray(der.begin(), der.end())),
                     ttBase64, formatter);
    };
    // The storage comes first here as in Update, and the single certificate is written only when
    // there is no storage.
    if (FCertStorage) {
      for (int32_t i = 0; i < FCertStorage->GetCount(); ++i) writeCert(*FCertStorage->GetCertificates(i));
    } else if (FCertificate) {
      writeCert(*FCertificate);
    }
  }
  if (has(xkidX509CRL) && !FCRLData.empty())
    AppendWithText(e, NewDSig(document, u"X509CRL"), ConvertToBase64String(FCRLData), ttBase64, formatter);
  return guard.Release();
}

// ---- node and retrieval method ---------------------------------------------------------------

TElXMLKeyInfoNode::~TElXMLKeyInfoNode() { FreeOwnedValue(); }

// Frees the node only when the object owns it and it hangs in no tree; a node with a parent is
// left to that tree. The pointer is dropped in every case.
void TElXMLKeyInfoNode::FreeOwnedValue() {
  // A copy kept from a load goes with its document.
  if (FOwnNode && FValue && FValue->GetOwnerDocument() != FKept.get() && !FValue->GetParentNode())
    FValue->GetOwnerDocument()->FreeNode(FValue);
  FValue = nullptr;
}

void TElXMLKeyInfoNode::SetValue(TElXMLDOMNode* v) {
  // Setting the same node again must not free it, since it stays the value.
  if (v != FValue) FreeOwnedValue();
  FValue = v;
}

void TElXMLKeyInfoNode::LoadFromXML(TElXMLDOMNode* node) {
  // Must come before KeepXMLCopy, which replaces the document in FKept: the test for a kept copy
  // compares the node's document with FKept and needs both still alive.
  FreeOwnedValue();
  FValue = KeepXMLCopy(node, FKept);
}

// Clones a node of any kind, text and comments included, where SaveToXML gives back elements only.
// The value itself stays with the object, so it can be saved many times.
TElXMLDOMNode* TElXMLKeyInfoNode::SaveNodeToXML(TElXMLDOMDocument* document) {
  if (!document || !FValue) return nullptr;
  return FValue->CloneNode(true, document);
}

TElXMLDOMElement* TElXMLKeyInfoNode::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!FValue || FValue->GetNodeType() != ELEMENT_NODE) return nullptr;
  return static_cast<TElXMLDOMElement*>(SaveNodeToXML(document));
}

void TElXMLKeyInfoRetrievalMethod::LoadFromXML(TElXMLDOMNode* node) {
  if (!node) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (!IsDSig(node, u"RetrievalMethod")) throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  auto* e = static_cast<TElXMLDOMElement*>(node);
  FDataType = e->GetAttribute(u"Type");
  // The URI is only stored; nothing is fetched or resolved during a load.
  FURI = e->GetAttribute(u"URI");
}

TElXMLDOMElement* TElXMLKeyInfoRetrievalMethod::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = NewDSig(document, u"RetrievalMethod");
  if (!FDataType.empty()) e->SetAttribute(u"Type", FDataType);
  if (!FURI.empty()) e->SetAttribute(u"URI", FURI);
  return e;
}

// ---- KeyInfo ---------------------------------------------------------------------------------

TElXMLKeyInfo::TElXMLKeyInfo() : FNamespaceURI(kXMLDSigNamespace) {}

TElXMLKeyInfo::TElXMLKeyInfo(UStringView keyName) : TElXMLKeyInfo() { FKeyName = UString(keyName); }

TElXMLKeyInfo::~TElXMLKeyInfo() = default;

void TElXMLKeyInfo::CheckIndex(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
}

// Takes the item over and returns its index, or -1 for null with the list unchanged. The plain
// pointer is read before the move, since item is empty after it.
int32_t TElXMLKeyInfo::Add(std::unique_ptr<TElXMLKeyInfoItem> item) {
  if (!item) return -1;
  TElXMLKeyInfoItem* raw = item.get();
  FItems.push_back(Slot{raw, std::move(item)});
  return GetCount() - 1;
}

void TElXMLKeyInfo::Insert(int32_t index, std::unique_ptr<TElXMLKeyInfoItem> item) {
  if (!item) return;
  // An index equal to the count is allowed and appends; for a list of two items 0, 1 and 2 are
  // valid.
  if (index < 0 || index > GetCount()) RaiseIndexOutOfBounds<EElXMLError>(index);
  TElXMLKeyInfoItem* raw = item.get();
  FItems.insert(FItems.begin() + index, Slot{raw, std::move(item)});
}

void TElXMLKeyInfo::Delete(int32_t index) {
  CheckIndex(index);
  // Removes the slot and with it the item, if the list owns it; borrowed key data only leaves the
  // list.
  FItems.erase(FItems.begin() + index);
}

void TElXMLKeyInfo::Exchange(int32_t index1, int32_t index2) {
  // Both indexes are checked before anything moves, so a bad second one leaves the order as it
  // was.
  CheckIndex(index1);
  CheckIndex(index2);
  if (index1 != index2) std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
}

TElXMLKeyInfoItem* TElXMLKeyInfo::GetItems(int32_t index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].item;
}

void TElXMLKeyInfo::ClearItems() { FItems.clear(); }

// Empties the name and the Id as well as the items. FKeyData is only set to null, because its
// object belongs to the caller.
void TElXMLKeyInfo::Clear() {
  TElXMLCustomElement::Clear();
  ClearItems();
  FKeyData = nullptr;
  FKeyName.clear();
  FID.clear();
}

bool TElXMLKeyInfo::IsEmpty() const { return FKeyName.empty() && FID.empty() && FItems.empty() && !FKeyData; }

// Starts from an empty object, so items set before are gone even when the element is refused.
// KeyName becomes a field and not an item: the last one read counts, and SaveToXML writes it ahead
// of the items wherever it stood.
void TElXMLKeyInfo::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLError(kErrNoElement, "No XML element available.");
  if (element->LocalNameRef() != FName || !InNamespaceOrUnboundPrefix(element, FNamespaceURI, FPrefix))
    throw EElXMLError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  FID = element->GetAttribute(u"Id");
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    std::unique_ptr<TElXMLKeyInfoItem> item;
    auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
    if (e && IsXMLDSigElement(e)) {
      const UString& name = e->LocalNameRef();
      if (name == u"KeyName") {
        FKeyName = GetStrictTextFromXMLElement(e);
        continue;
      }
      if (name == u"KeyValue") {
        // The last recognised key-value child decides.
        for (TElXMLDOMNode* k = e->GetFirstChild(); k; k = k->GetNextSibling()) {
          if (k->GetNodeType() != ELEMENT_NODE) continue;
          // Looks at the local name alone to choose the type; the item's own LoadFromXML, called
          // below with the whole KeyValue element, does the checking.
          const UString kind = k->GetLocalName();
          if (kind == u"RSAKeyValue") item = std::make_unique<TElXMLKeyInfoRSAData>(true, FCryptoProviderManager);
          else if (kind == u"DSAKeyValue") item = std::make_unique<TElXMLKeyInfoDSAData>(true, FCryptoProviderManager);
          else if (kind == u"GOSTKeyValue") item = std::make_unique<TElXMLKeyInfoGOST2001Data>(true, FCryptoProviderManager);
          else if (kind == u"ECKeyValue" || kind == u"ECDSAKeyValue")
            item = std::make_unique<TElXMLKeyInfoECData>(true, FCryptoProviderManager);
          else if (kind == u"DHKeyValue") item = std::make_unique<TElXMLKeyInfoDHData>(true, FCryptoProviderManager);
        }
        // A KeyValue with no recognised child makes no item, and the load goes on with the next
        // child.
        if (!item) continue;
      } else if (name == u"X509Data") {
        item = std::make_unique<TElXMLKeyInfoX509Data>(true, FCryptoProviderManager);
      } else if (name == u"PGPData") {
        item = std::make_unique<TElXMLKeyInfoPGPData>(true, FCryptoProviderManager);
      } else if (name == u"RetrievalMethod") {
        item = std::make_unique<TElXMLKeyInfoRetrievalMethod>();
      } else {
        // A signature element of another name is kept as a deep copy, so it can be written back.
        // The last branch below does the same for foreign elements, text and comments.
        item = std::make_unique<TElXMLKeyInfoNode>();
      }
    } else if (e && e->LocalNameRef() == u"AgreementMethod" && InNamespaceOrUnboundPrefix(e, kXMLEncNamespace, u"xenc")) {
      item = std::make_unique<TElXMLKeyInfoAgreementMethod>(true, FCryptoProviderManager);
    } else if (e && e->LocalNameRef() == u"DerivedKey" &&
               InNamespaceOrUnboundPrefix(e, kXMLEnc11Namespace, u"xenc11")) {
      item = std::make_unique<TElXMLKeyInfoDerivedKeyData>(true, FCryptoProviderManager);
    } else {
      item = std::make_unique<TElXMLKeyInfoNode>();
    }
    // The item joins the list only after it has loaded. If it throws, it is freed and the error
    // ends the load, with the items before it still in the list.
    item->LoadFromXML(c);
    Add(std::move(item));
  }
}

TElXMLDOMElement* TElXMLKeyInfo::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(FNamespaceURI, FName);
  ElementGuard guard(document, e);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  if (!FKeyName.empty()) AppendWithText(e, NewDSig(document, u"KeyName"), FKeyName, ttNormal, formatter);
  for (auto& slot : FItems) {
    // Asked before the general save, because the node's SaveToXML gives null for anything but an
    // element, and kept whitespace and comments would be lost.
    if (auto* node = dynamic_cast<TElXMLKeyInfoNode*>(slot.item)) {
      // Whitespace and comments kept from a load are written back as they were.
      if (TElXMLDOMNode* copy = node->SaveNodeToXML(document)) {
        // A formatter is handed elements only; text and comments are appended directly.
        if (formatter && copy->GetNodeType() == ELEMENT_NODE)
          formatter->AppendElement(e, static_cast<TElXMLDOMElement*>(copy));
        else e->AppendChild(copy);
      }
      continue;
    }
    // Null means that the item has nothing to write, and it is skipped without an error.
    if (TElXMLDOMElement* child = slot.item->SaveToXML(document, formatter)) Append(e, child, formatter);
  }
  FXMLElement = e;
  return guard.Release();
}

// Builds the list around key data that stays the caller's and must outlive its use here. Clear
// runs first and frees the items the list owns, so keyData must not be one of them; the name and
// the Id are emptied too and have to be set afterwards.
void TElXMLKeyInfo::SetKeyData(TElXMLKeyInfoData* keyData) {
  Clear();
  FKeyData = keyData;
  if (!keyData) return;
  if (auto* rsa = dynamic_cast<TElXMLKeyInfoRSAData*>(keyData)) rsa->Update();
  if (auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(keyData)) {
    // Clears the generated key value of the item, so it has to run before SetGeneratedKeyValue
    // below.
    x509->Update();
    TElX509Certificate* cert = x509->GetCertificate();
    TElCustomCertStorage* storage = x509->GetCertStorage();
    if (!cert && storage && storage->GetCount() > 0) {
      // With no single certificate set, the index that the storage gives for its first chain picks
      // one; without a chain, or with a negative index, the certificate at 0 is taken.
      int32_t chain = storage->GetChainCount() > 0 ? storage->GetChain(0) : -1;
      cert = storage->GetCertificates(chain >= 0 ? chain : 0);
    }
    if (cert && x509->GetIncludeKeyValue()) {
      TElX509Certificate copy;
      cert->Clone(&copy, false);
      int32_t alg = copy.GetPublicKeyAlgorithm();
      // A key value is added only for these algorithm values and only when the copy has key
      // material; otherwise the X.509 data stands alone.
      if ((alg == 0 || alg == 11 || alg == 12) && copy.GetKeyMaterial()) {
        auto rsa = std::make_unique<TElXMLKeyInfoRSAData>(true, FCryptoProviderManager, nullptr);
        rsa->GetRSAKeyMaterial().Assign(copy.GetKeyMaterial());
        // Assign fills only the key material; Update then copies modulus and exponent out of it,
        // and without that SaveToXML would write both empty.
        rsa->Update();
        // The item is told the address before the move below gives the object to the list, which
        // keeps it at the same address. Being added first, the KeyValue is written ahead of the
        // X509Data.
        x509->SetGeneratedKeyValue(rsa.get());
        Add(std::move(rsa));
      }
    }
  }
  // No owner in this slot, so clearing or deleting it leaves the caller's object alone.
  FItems.push_back(Slot{keyData, nullptr});
}

// Gathers the certificates of all X.509 items into storage and passes over items of other types. A
// single certificate already present there is not added twice.
void TElXMLKeyInfo::ExtractAllCertificates(TElCustomCertStorage& storage) {
  for (auto& slot : FItems) {
    auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(slot.item);
    if (!x509) continue;
    if (TElX509Certificate* cert = x509->GetCertificate())
      if (storage.IndexOf(*cert) < 0) storage.Add(cert, true);
    if (TElCustomCertStorage* own = x509->GetCertStorage()) own->ExportTo(storage);
  }
}

}  // namespace selvaro
