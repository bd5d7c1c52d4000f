// Certificate identifiers: a digest method with a digest value, Cert with its digest and issuer
// and serial number, the lists of such identifiers, and their XAdES 1.4.1 forms whose issuer and
// serial number travel as one DER blob.
#pragma once

#include <optional>

#include "security/asn1/SBRDN.h"
#include "security/xades/SBXMLAdES.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLRDN.h"

namespace selvaro {

class TElXMLDigestAlgAndValue : public TElXMLAdESElement {
 public:
  explicit TElXMLDigestAlgAndValue(TSBXAdESVersion version, UString name = u"DigestAlgAndValue", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override { return FDigestMethod.empty() && FDigestValue.empty(); }

  const UString& GetDigestMethod() const { return FDigestMethod; }
  void SetDigestMethod(const UString& v) { FDigestMethod = v; }
  const ByteArray& GetDigestValue() const { return FDigestValue; }
  void SetDigestValue(const ByteArray& v) { FDigestValue = v; }

 private:
  UString FDigestMethod;
  ByteArray FDigestValue;
  // A child the element was read without is not written while its field stays empty: an empty
  // one would be a value the element never held.
  bool FReadWithoutMethod = false;
  bool FReadWithoutValue = false;
};

// The issuer and serial number of a Cert. A loaded issuer name is written back in the text it
// came in, as long as the name was not changed: the properties it sits in are signed, and
// another spelling of the same name would break their digest. A serial number whose text is no
// number (an empty one included) is written back in that text too, never as the value it
// happened to read as.
class TElXMLAdESIssuerSerial : public TElXMLIssuerSerial {
 public:
  explicit TElXMLAdESIssuerSerial(const UString& namespaceURI);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;

 private:
  // Whether text (trimmed) is a serial number: signed decimal or hexadecimal digits.
  static bool IsSerialNumberText(UStringView text);

  UString FLoadedIssuerName;
  ByteArray FLoadedIssuer;  // the name as parsed from that text, to tell whether it changed
  // X509SerialNumber as loaded, when it was no number; none when nothing is kept (an empty text
  // is kept: it is no number either).
  std::optional<UString> FLoadedSerialText;
  ByteArray FLoadedSerial;    // what that text read as, to tell whether the serial changed
  // A child the element was read without is not written while its value stays empty (never an
  // empty name or a serial number 0 it did not hold).
  bool FReadWithoutIssuerName = false;
  bool FReadWithoutSerial = false;
};

class TElXMLCertID : public TElXMLAdESElement {
 public:
  explicit TElXMLCertID(TSBXAdESVersion version, UString name = u"Cert", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FCertDigest.IsEmpty() && FIssuerSerial.IsEmpty(); }

  TElXMLDigestAlgAndValue& GetCertDigest() { return FCertDigest; }
  // "IssuerSerial" in the XAdES namespace; its children stay in the XML-signature namespace.
  TElXMLAdESIssuerSerial& GetIssuerSerial() { return FIssuerSerial; }
  const UString& GetURI() const { return FURI; }
  // 726278 for version 1.1.1.
  void SetURI(const UString& v);
  // Digest by the stored method, issuer contained in the certificate's issuer, equal serial
  // numbers (an empty stored serial passes in liberal mode). Hash failures give false.
  bool IsMatch(const TElX509Certificate* cert, bool liberalMode = false) const;

 private:
  TElXMLDigestAlgAndValue FCertDigest;
  TElXMLAdESIssuerSerial FIssuerSerial;
  UString FURI;
  // A CertDigest or IssuerSerial the element was read without is not written while still empty.
  bool FReadWithoutCertDigest = false;
  bool FReadWithoutIssuerSerial = false;
};

class TElXMLCertIDList : public TElXAdESList<TElXMLCertID> {
 public:
  // A new identifier for cert (-1 for none): the digest of its DER encoding by digestMethod
  // (SHA-1 by default), its issuer and its serial number (decimal unless useHexSerialNumber).
  int32_t AddCertificate(const TElX509Certificate* cert, TSBXAdESVersion version);
  int32_t AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod, TSBXAdESVersion version);
  int32_t AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod, bool useHexSerialNumber,
                         TSBXAdESVersion version);
  // The first identifier that matches, -1 when none does.
  int32_t HasCertificate(const TElX509Certificate* cert, bool liberalMode = false) const;
};

class TElXMLCertIDV2 : public TElXMLAdESElement {
 public:
  explicit TElXMLCertIDV2(TSBXAdESVersion version, UString name = u"Cert", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FCertDigest.IsEmpty() && FIssuerSerialV2.empty(); }

  TElXMLDigestAlgAndValue& GetCertDigest() { return FCertDigest; }
  const ByteArray& GetIssuerSerialV2() const { return FIssuerSerialV2; }
  void SetIssuerSerialV2(const ByteArray& v) { FIssuerSerialV2 = v; }
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  // The digest alone decides; the issuer-serial blob is not compared.
  bool IsMatch(const TElX509Certificate* cert) const;

 private:
  TElXMLDigestAlgAndValue FCertDigest;
  ByteArray FIssuerSerialV2;
  UString FURI;
};

// A list of Cert items that is an element itself ("SigningCertificateV2" by default); its own
// name and its items' name are compared in exact letter case.
class TElXMLCertIDListV2 : public TElXMLAdESElement {
 public:
  explicit TElXMLCertIDListV2(TSBXAdESVersion version, UString name = u"SigningCertificateV2", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FCertIDs.Count() == 0; }

  TElXAdESList<TElXMLCertIDV2>& GetCertIDs() { return FCertIDs; }
  const TElXAdESList<TElXMLCertIDV2>& GetCertIDs() const { return FCertIDs; }
  int32_t Count() const { return FCertIDs.Count(); }
  int32_t AddCertificate(const TElX509Certificate* cert, TSBXAdESVersion version);
  int32_t AddCertificate(const TElX509Certificate* cert, TElXMLDigestMethod digestMethod, TSBXAdESVersion version);
  int32_t HasCertificate(const TElX509Certificate* cert) const;

 private:
  // CompleteCertificateRefsV2 and AttributeCertificateRefsV2 hold their Cert elements in a
  // CertRefs wrapper; SigningCertificateV2 holds them directly.
  bool HasCertRefsWrapper() const;

  TElXAdESList<TElXMLCertIDV2> FCertIDs;
};

// The digest of a certificate's DER encoding by a digest-method URI; raises for an unknown URI.
ByteArray CertificateDigest(const TElX509Certificate& cert, UStringView digestMethodURI);

}  // namespace selvaro
