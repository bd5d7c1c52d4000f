/*
 * Builds, reads, writes and matches references that identify a certificate by its digest, in the
 * older form also by issuer name and serial number. AddCertificate fills a reference from a
 * certificate, and HasCertificate looks for the first one whose IsMatch accepts a given
 * certificate; both get the digest from CertificateDigest, so they agree on what is hashed.
 * Loading also records which child elements were absent and, for issuer and serial, the original
 * text. Saving uses these records to reproduce what was read, unless the values have been changed
 * since.
 */
#include "security/xades/SBXMLAdESCertID.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

// Hash failures and unknown methods make a match fail; fatal errors pass on.
bool DigestMatches(const TElX509Certificate& cert, const TElXMLDigestAlgAndValue& digest) {
  try {
    // Compares whole byte arrays, so a digest of the wrong length is a mismatch and not a partial
    // match.
    return CertificateDigest(cert, digest.GetDigestMethod()) == digest.GetDigestValue();
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return false;
  }
}

}  // namespace

// Method URIs are compared exactly. A method that cannot be computed raises to the caller:
// AddCertificate passes the error on, while DigestMatches turns it into a mismatch unless it is
// fatal.
ByteArray CertificateDigest(const TElX509Certificate& cert, UStringView digestMethodURI) {
  // The certificate keeps its SHA-1 and MD5; other methods hash its DER encoding.
  if (digestMethodURI == DigestMethodToURI(xdmSHA1)) return DigestToBinary(cert.GetHashSHA1());
  if (digestMethodURI == DigestMethodToURI(xdmMD5)) return DigestToBinary(cert.GetHashMD5());
  ByteSpan der = cert.GetCertificateBinary();
  return CalculateDigest(der.data(), static_cast<int32_t>(der.size()), URIToDigestMethod(digestMethodURI));
}

// ---- TElXMLDigestAlgAndValue ----

TElXMLDigestAlgAndValue::TElXMLDigestAlgAndValue(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

// With both flags back to false the object acts like a new one, and saving writes DigestMethod and
// DigestValue even when they are empty.
void TElXMLDigestAlgAndValue::Clear() {
  TElXMLAdESElement::Clear();
  FDigestMethod.clear();
  FDigestValue.clear();
  FReadWithoutMethod = FReadWithoutValue = false;
}

void TElXMLDigestAlgAndValue::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLDigestAlgAndValue*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FDigestMethod = s->FDigestMethod;
  FDigestValue = s->FDigestValue;
}

// In version 1.1.1 the two children belong to the XAdES namespace, in later versions to the XML
// Signature namespace; SaveToXML makes the same choice, so the two have to change together. The
// flags are set last and record absence, which differs from a child that is present but empty.
void TElXMLDigestAlgAndValue::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  const UString ns = FVersion == XAdES_v1_1_1 ? FNamespaceURI : UString(kXMLDSigNamespace);
  TElXMLDOMElement* m = FindChildElementXAdES(element, u"DigestMethod", ns);
  if (m) FDigestMethod = m->GetAttribute(u"Algorithm");
  TElXMLDOMElement* v = FindChildElementXAdES(element, u"DigestValue", ns);
  if (v) FDigestValue = ConvertFromBase64String(GetTextFromXMLElement(v));
  FReadWithoutMethod = !m;
  FReadWithoutValue = !v;
}

// A child that was absent on loading stays absent until it gets a value. For example, a CertDigest
// read with only <DigestValue>AQI=</DigestValue> (bytes 01 02) is saved without DigestMethod, but
// once a method is set, that element is written as well. An object that was never loaded writes
// both.
TElXMLDOMElement* TElXMLDigestAlgAndValue::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  const UString ns = FVersion == XAdES_v1_1_1 ? FNamespaceURI : UString(kXMLDSigNamespace);
  if (!FReadWithoutMethod || !FDigestMethod.empty()) {
    TElXMLDOMElement* m = document->CreateElementNS(ns, u"DigestMethod");
    m->SetAttribute(u"Algorithm", FDigestMethod);
    AppendPlain(e, m, formatter);
  }
  if (FReadWithoutValue && FDigestValue.empty()) return e;
  TElXMLDOMElement* v = document->CreateElementNS(ns, u"DigestValue");
  UString text = ConvertToBase64String(FDigestValue);
  if (formatter) {
    formatter->AppendElementWithText(e, v, text, ttBase64);
  } else {
    AddTextToXMLElement(text, v);
    e->AppendChild(v);
  }
  return e;
}

// ---- TElXMLAdESIssuerSerial ----

TElXMLAdESIssuerSerial::TElXMLAdESIssuerSerial(const UString& namespaceURI)
    : TElXMLIssuerSerial(u"IssuerSerial", namespaceURI, UString()) {}

// The remembered text has to be dropped with the values, or a later save could put back text from
// an element that is no longer represented.
void TElXMLAdESIssuerSerial::Clear() {
  TElXMLIssuerSerial::Clear();
  FLoadedIssuerName.clear();
  FLoadedIssuer.clear();
  FLoadedSerialText.reset();
  FLoadedSerial.clear();
  FReadWithoutIssuerName = FReadWithoutSerial = false;
}

// Keeps the issuer text next to a snapshot of the parsed name, so that SaveToXML can tell whether
// the name was changed after loading. The base class has to load first, because both snapshots are
// taken from the values it parsed.
void TElXMLAdESIssuerSerial::LoadFromXML(TElXMLDOMElement* element) {
  TElXMLIssuerSerial::LoadFromXML(element);
  // Leftovers of an earlier load must not survive when the new element lacks a name or serial.
  FLoadedIssuerName.clear();
  FLoadedIssuer.clear();
  FLoadedSerialText.reset();
  FLoadedSerial.clear();
  TElXMLDOMElement* name = FindChildElementSig(element, u"X509IssuerName");
  if (name) {
    FLoadedIssuerName = GetStrictTextFromXMLElement(name);
    FLoadedIssuer = GetIssuerRDN().SaveToBuffer();
  }
  TElXMLDOMElement* serial = FindChildElementSig(element, u"X509SerialNumber");
  if (serial) {
    const UString text = GetStrictTextFromXMLElement(serial);
    // Only text that is not a number is remembered; a proper number is left to the base class to
    // write. An empty element counts as not a number, so FLoadedSerialText then holds an empty
    // string, which is different from holding nothing.
    if (!IsSerialNumberText(StringTrim(text))) {
      FLoadedSerialText = text;
      FLoadedSerial = GetSerialNumber();
    }
  }
  FReadWithoutIssuerName = !name;
  FReadWithoutSerial = !serial;
}

// Lets the base class write its own form first and then corrects it in place. Issuer text is
// restored only while the encoded name still equals the snapshot, so the source's spacing and
// notation survive a round trip, yet an edited name is written anew.
TElXMLDOMElement* TElXMLAdESIssuerSerial::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = TElXMLIssuerSerial::SaveToXML(document, formatter);
  if (!FLoadedIssuerName.empty() && GetIssuerRDN().SaveToBuffer() == FLoadedIssuer)
    if (TElXMLDOMElement* name = FindChildElementSig(e, u"X509IssuerName")) {
      name->ClearChilds();
      AddTextToXMLElement(FLoadedIssuerName, name);
    }
  // A serial number that was no number reads as some value it never stated: unless the serial
  // was set since, it is written back as it was written.
  if (FLoadedSerialText && GetSerialNumber() == FLoadedSerial)
    if (TElXMLDOMElement* serial = FindChildElementSig(e, u"X509SerialNumber")) {
      // The generated number is removed even when the original text was empty; in that case the
      // element simply stays without content.
      serial->ClearChilds();
      if (!FLoadedSerialText->empty()) AddTextToXMLElement(*FLoadedSerialText, serial);
    }
  // Takes out elements that the source did not have, provided nothing has been set since. This
  // keeps absent and empty apart in the output.
  if (FReadWithoutIssuerName && GetIssuerRDN().GetCount() == 0)
    if (TElXMLDOMElement* name = FindChildElementSig(e, u"X509IssuerName")) e->RemoveChild(name);
  if (FReadWithoutSerial && GetSerialNumber().empty())
    if (TElXMLDOMElement* serial = FindChildElementSig(e, u"X509SerialNumber")) e->RemoveChild(serial);
  return e;
}

// Expects trimmed text. "-12" passes as decimal and "0AF3" as hexadecimal; "-AF" fails because a
// sign is accepted only before decimal digits, "0x1F" fails on the x, and "" and a lone "-" fail
// as well. The answer decides only whether LoadFromXML keeps the original text; it converts
// nothing.
bool TElXMLAdESIssuerSerial::IsSerialNumberText(UStringView text) {
  // Signed decimal, or the hexadecimal some writers use.
  UStringView digits = text;
  if (digits.size() > 1 && digits[0] == u'-') digits.remove_prefix(1);
  const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char16_t c) {
    return c >= u'0' && c <= u'9';
  });
  const bool hex = !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  });
  return decimal || hex;
}

// ---- TElXMLCertID ----

TElXMLCertID::TElXMLCertID(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FCertDigest(version, u"CertDigest", v141),
      FIssuerSerial(FNamespaceURI) {}

// Also resets the absence flags, so that the next save writes both children, as for a new object.
void TElXMLCertID::Clear() {
  TElXMLAdESElement::Clear();
  FCertDigest.Clear();
  FIssuerSerial.Clear();
  FURI.clear();
  FReadWithoutCertDigest = FReadWithoutIssuerSerial = false;
}

// Version 1.1.1 has no URI attribute here: setting it raises, LoadFromXML does not read it and
// SaveToXML does not write it.
void TElXMLCertID::SetURI(const UString& v) {
  if (FVersion == XAdES_v1_1_1)
    RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_111, "Property not supported in specified XAdES version.");
  FURI = v;
}

// The children load themselves and keep their own records of missing parts; the two flags here
// cover only the CertDigest and IssuerSerial elements as a whole.
void TElXMLCertID::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (FVersion != XAdES_v1_1_1) FURI = element->GetAttribute(u"URI");
  TElXMLDOMElement* d = Child(element, u"CertDigest");
  if (d) FCertDigest.LoadFromXML(d);
  TElXMLDOMElement* s = Child(element, u"IssuerSerial");
  if (s) FIssuerSerial.LoadFromXML(s);
  FReadWithoutCertDigest = !d;
  FReadWithoutIssuerSerial = !s;
}

TElXMLDOMElement* TElXMLCertID::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (FVersion != XAdES_v1_1_1 && !FURI.empty()) e->SetAttribute(u"URI", FURI);
  // A part that was missing on loading is written only once it has content. Objects built in code
  // have both flags false and therefore write both parts.
  if (!FReadWithoutCertDigest || !FCertDigest.IsEmpty()) AppendObject(e, FCertDigest, document, formatter);
  if (!FReadWithoutIssuerSerial || !FIssuerSerial.IsEmpty()) AppendObject(e, FIssuerSerial, document, formatter);
  return e;
}

// Digest, issuer and serial number all have to agree. Liberal mode waives only the serial number,
// and only when the reference has none: a serial that is present but different still fails. Both
// serials go through ToCryptoBinary so that they are compared in one common form and not as raw
// bytes.
bool TElXMLCertID::IsMatch(const TElX509Certificate* cert, bool liberalMode) const {
  if (!cert) return false;
  if (!DigestMatches(*cert, FCertDigest)) return false;
  if (!NonstrictCompareRDNAsStrings(FIssuerSerial.GetIssuerRDN(), cert->GetIssuerRDN())) return false;
  if (FIssuerSerial.GetSerialNumber().empty() && liberalMode) return true;
  return ToCryptoBinary(FIssuerSerial.GetSerialNumber()) == ToCryptoBinary(cert->GetSerialNumber());
}

// Shortest form: SHA-1 digest and no hexadecimal serial number.
int32_t TElXMLCertIDList::AddCertificate(const TElX509Certificate* cert, TSBXAdESVersion version) {
  return AddCertificate(cert, xdmSHA1, false, version);
}

int32_t TElXMLCertIDList::AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod,
                                         TSBXAdESVersion version) {
  return AddCertificate(cert, digestMethod, false, version);
}

// Returns the index of the new reference, or -1 with nothing added when cert is null. The
// reference is filled completely before Add, so a failing digest leaves the list unchanged. One
// URI serves for both the stored method and the computation, which is what lets IsMatch repeat the
// digest later.
int32_t TElXMLCertIDList::AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod,
                                         bool useHexSerialNumber, TSBXAdESVersion version) {
  if (!cert) return -1;
  const UString digestMethodURI = DigestMethodToURI(digestMethod);
  auto id = std::make_unique<TElXMLCertID>(version);
  id->GetCertDigest().SetDigestMethod(digestMethodURI);
  id->GetCertDigest().SetDigestValue(CertificateDigest(*cert, digestMethodURI));
  id->GetIssuerSerial().SetSerialNumber(cert->GetSerialNumber());
  id->GetIssuerSerial().SetHexSerialNumber(useHexSerialNumber);
  id->GetIssuerSerial().GetIssuerRDN().Assign(cert->GetIssuerRDN());
  return Add(std::move(id));
}

// With several matching references the lowest index is returned; -1 means no match or a null cert.
int32_t TElXMLCertIDList::HasCertificate(const TElX509Certificate* cert, bool liberalMode) const {
  if (!cert) return -1;
  for (int32_t i = 0; i < Count(); ++i)
    if (FItems[static_cast<size_t>(i)]->IsMatch(cert, liberalMode)) return i;
  return -1;
}

// ---- TElXMLCertIDV2 ----

TElXMLCertIDV2::TElXMLCertIDV2(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141), FCertDigest(version, u"CertDigest", v141) {}

void TElXMLCertIDV2::Clear() {
  TElXMLAdESElement::Clear();
  FCertDigest.Clear();
  FIssuerSerialV2.clear();
  FURI.clear();
}

// IssuerSerialV2 is kept as the decoded bytes and not parsed further, so its content is not
// examined here.
void TElXMLCertIDV2::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FURI = element->GetAttribute(u"URI");
  if (TElXMLDOMElement* d = Child(element, u"CertDigest")) FCertDigest.LoadFromXML(d);
  if (TElXMLDOMElement* s = Child(element, u"IssuerSerialV2"))
    FIssuerSerialV2 = ConvertFromBase64String(GetStrictTextFromXMLElement(s));
}

// CertDigest is handed over without a condition, since this type keeps no record of missing
// children of its own; URI and IssuerSerialV2 are left out when empty.
TElXMLDOMElement* TElXMLCertIDV2::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FURI.empty()) e->SetAttribute(u"URI", FURI);
  AppendObject(e, FCertDigest, document, formatter);
  if (!FIssuerSerialV2.empty())
    AppendTextChild(e, u"IssuerSerialV2", ConvertToBase64String(FIssuerSerialV2), formatter);
  return e;
}

// The digest alone decides. Unlike TElXMLCertID, the stored issuer and serial bytes are not
// compared, so there is no liberal mode either.
bool TElXMLCertIDV2::IsMatch(const TElX509Certificate* cert) const {
  return cert && DigestMatches(*cert, FCertDigest);
}

// ---- TElXMLCertIDListV2 ----

TElXMLCertIDListV2::TElXMLCertIDListV2(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

void TElXMLCertIDListV2::Clear() {
  TElXMLAdESElement::Clear();
  FCertIDs.Clear();
}

// Clears first, so a null or wrongly named element raises and leaves an empty list. The element's
// local name and namespace have to equal this object's own exactly, case included.
void TElXMLCertIDListV2::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) RaiseXAdESError(SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  if (element->LocalNameRef() != FName || element->NamespaceURIRef() != FNamespaceURI)
    RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  FXMLElement = element;
  // The references lists hold their Cert elements in a CertRefs wrapper (the 1.4.1 schema);
  // some writers leave the wrapper out. Both shapes read.
  auto loadCerts = [&](TElXMLDOMElement* parent) {
    for (TElXMLDOMNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling()) {
      // Matches on the local name only, without looking at the namespace; other children are
      // skipped.
      if (c->GetNodeType() != ELEMENT_NODE || c->GetLocalName() != u"Cert") continue;
      auto id = std::make_unique<TElXMLCertIDV2>(FVersion);
      id->LoadFromXML(static_cast<TElXMLDOMElement*>(c));
      FCertIDs.Add(std::move(id));
    }
  };
  // Direct Cert children come first, then those inside wrappers, whatever their order in the
  // document. For example, a CertRefs holding A followed by a direct Cert B gives the list B, A.
  loadCerts(element);
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE && c->GetLocalName() == u"CertRefs")
      loadCerts(static_cast<TElXMLDOMElement*>(c));
}

// Decides the written shape from the element name alone. Loading does not consult it, so a
// CompleteCertificateRefsV2 that was read without the wrapper is saved with one.
bool TElXMLCertIDListV2::HasCertRefsWrapper() const {
  return FName == u"CompleteCertificateRefsV2" || FName == u"AttributeCertificateRefsV2";
}

// For names without a wrapper the Cert elements go straight under e. Otherwise they are collected
// in CertRefs, which is attached to e last; Push and Pop tell the formatter about that extra level
// and have to stay paired.
TElXMLDOMElement* TElXMLCertIDListV2::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!HasCertRefsWrapper()) {
    for (int32_t i = 0; i < FCertIDs.Count(); ++i) AppendObject(e, *FCertIDs.GetItem(i), document, formatter);
    return e;
  }
  // As CompleteCertificateRefs writes its wrapper.
  TElXMLDOMElement* w = document->CreateElementNS(FNamespaceURI, u"CertRefs");
  if (formatter) formatter->Push(e);
  for (int32_t i = 0; i < FCertIDs.Count(); ++i) AppendObject(w, *FCertIDs.GetItem(i), document, formatter);
  if (formatter) formatter->Pop();
  AppendPlain(e, w, formatter);
  return e;
}

int32_t TElXMLCertIDListV2::AddCertificate(const TElX509Certificate* cert, TSBXAdESVersion version) {
  return AddCertificate(cert, xdmSHA1, version);
}

// Sets only the digest method and value: IssuerSerialV2 stays empty and is therefore not written.
// A null cert returns -1 and adds nothing. The version applies to the new item and is not checked
// against that of this list.
int32_t TElXMLCertIDListV2::AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod,
                                           TSBXAdESVersion version) {
  if (!cert) return -1;
  const UString digestMethodURI = DigestMethodToURI(digestMethod);
  auto id = std::make_unique<TElXMLCertIDV2>(version);
  id->GetCertDigest().SetDigestMethod(digestMethodURI);
  id->GetCertDigest().SetDigestValue(CertificateDigest(*cert, digestMethodURI));
  return FCertIDs.Add(std::move(id));
}

// Returns the lowest matching index, or -1. Each reference may name a different digest method, so
// the certificate's digest is obtained anew for each one tried.
int32_t TElXMLCertIDListV2::HasCertificate(const TElX509Certificate* cert) const {
  if (!cert) return -1;
  for (int32_t i = 0; i < FCertIDs.Count(); ++i)
    if (FCertIDs.GetItem(i)->IsMatch(cert)) return i;
  return -1;
}

}  // namespace selvaro
