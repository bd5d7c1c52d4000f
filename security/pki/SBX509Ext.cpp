/*
 * Turns the DER value of each certificate extension into typed fields and, for authority key
 * identifiers and alternative names, fields back into DER. ParseExtension picks the target object
 * by OID, sets its critical flag, passes it the content through the virtual SetValue and last
 * gives it the OID. Most SetValue methods parse the content, check the outer tag, report a
 * mismatch through RaiseInvalidExtensionError and then read the fields by tag. The container keeps
 * one object per known extension for its whole life, so ClearExtensions resets these in place
 * instead of replacing them.
 */
#include "security/pki/SBX509Ext.h"

#include "security/base/SBTimeUtils.h"
#include "security/pki/internal/X509Der.h"

namespace selvaro {

using namespace x509der;

// --- key usage ---

void TElKeyUsageExtension::Clear() {
  TElCustomExtension::Clear();
  FDigitalSignature = FNonRepudiation = FKeyEncipherment = FDataEncipherment = FKeyAgreement = false;
  FKeyCertSign = FCRLSign = FEncipherOnly = FDecipherOnly = false;
}

// Expects a BIT STRING, whose first content octet counts unused bits, so the flags begin at c[1]
// with the highest bit first. For the value 03 02 05 A0 the content is 05 A0, and 0xA0 = 0x80 +
// 0x20 sets FDigitalSignature and FKeyEncipherment.
void TElKeyUsageExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1SimpleTag* bits = tree ? Prim(Top(*tree), 0x03) : nullptr;
  if (!bits) return RaiseInvalidExtensionError();
  ByteArray c = bits->GetContent();
  // DER drops trailing zero bits from such a flag list, so either flag octet may be missing; the
  // size checks keep the reads inside the content.
  if (c.size() >= 2) {
    FDigitalSignature = c[1] & 0x80;
    FNonRepudiation = c[1] & 0x40;
    FKeyEncipherment = c[1] & 0x20;
    FDataEncipherment = c[1] & 0x10;
    FKeyAgreement = c[1] & 0x08;
    FKeyCertSign = c[1] & 0x04;
    FCRLSign = c[1] & 0x02;
    FEncipherOnly = c[1] & 0x01;
  }
  // The ninth flag falls into a second flag octet: content 07 00 80 turns on FDecipherOnly and no
  // other flag.
  if (c.size() >= 3) FDecipherOnly = c[2] & 0x80;
}

TSBKeyUsage TElKeyUsageExtension::GetUsage() const {
  // The position in this array is the bit number, so the order must follow TSBKeyUsageType. With
  // FDigitalSignature and FKeyEncipherment set, the result is 1 + 4 = 5.
  const bool flags[] = {FDigitalSignature, FNonRepudiation, FKeyEncipherment, FDataEncipherment, FKeyAgreement,
                        FKeyCertSign,      FCRLSign,        FEncipherOnly,    FDecipherOnly};
  TSBKeyUsage usage = 0;
  for (int i = 0; i < 9; ++i)
    if (flags[i]) usage |= static_cast<TSBKeyUsage>(1u << i);
  return usage;
}

// --- basic constraints ---

void TElBasicConstraintsExtension::Clear() {
  TElCustomExtension::Clear();
  FCA = false;
  FPathLenConstraint = 0;
}

// Both fields of the sequence are optional, so i tells how many were consumed and where the path
// length is looked for. In 30 06 01 01 FF 02 01 00 the BOOLEAN at field 0 sets FCA and moves i to
// 1, where the INTEGER gives a limit of 0.
void TElBasicConstraintsExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  int32_t i = 0;
  if (const auto* ca = Prim(seq->GetField(0), 0x01)) {
    ByteArray c = ca->GetContent();
    // DER writes TRUE as 0xFF, so another nonzero octet counts as false here.
    FCA = !c.empty() && c[0] == 0xFF;
    i = 1;
  }
  const auto* pathLen = Prim(seq->GetField(i), 0x02);
  // -1 keeps a missing limit apart from an encoded limit of 0.
  FPathLenConstraint = pathLen ? ASN1ReadInteger(*pathLen) : -1;
}

// --- key identifiers ---

void TElSubjectKeyIdentifierExtension::Clear() {
  TElCustomExtension::Clear();
  FKeyIdentifier.clear();
}

// The content is an OCTET STRING of its own, so 04 02 AB CD yields the identifier AB CD without
// its tag and length octets.
void TElSubjectKeyIdentifierExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1SimpleTag* id = tree ? Prim(Top(*tree), 0x04) : nullptr;
  if (!id) return RaiseInvalidExtensionError();
  FKeyIdentifier = id->GetContent();
}

void TElAuthorityKeyIdentifierExtension::Clear() {
  TElCustomExtension::Clear();
  FKeyIdentifier.clear();
  // A new list replaces the old one, so a reference taken earlier from GetAuthorityCertIssuer must
  // not be used after Clear.
  FAuthorityCertIssuer = std::make_unique<TElGeneralNames>();
  FAuthorityCertSerial.clear();
}

// The three optional fields are told apart by context tags 0, 1 and 2 and are expected in that
// order. The index i moves on just when a field was found: with issuer and serial alone, the
// issuer is read at field 0 and the serial at field 1.
void TElAuthorityKeyIdentifierExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  int32_t i = 0;
  if (const auto* id = Prim(seq->GetField(0), 0x80)) {
    FKeyIdentifier = id->GetContent();
    i = 1;
  } else if (const auto* wrapped = Cons(seq->GetField(0), 0xA0)) {
    // Also accepts the identifier as a complete OCTET STRING inside a constructed [0]. The field
    // is consumed even when the inner tag is something else, so the issuer is still looked for at
    // field 1.
    if (const auto* inner = Prim(wrapped->GetField(0), 0x04)) FKeyIdentifier = inner->GetContent();
    i = 1;
  }
  if (const auto* issuer = Cons(seq->GetField(i), 0xA1)) {
    FAuthorityCertIssuer->LoadFromTag(*issuer, true);
    ++i;
  }
  if (const auto* serial = Prim(seq->GetField(i), 0x82)) FAuthorityCertSerial = serial->GetContent();
}

ByteArray TElAuthorityKeyIdentifierExtension::GetValue() const {
  // Stored bytes win over the fields, so a change made through the setters shows in the result
  // just while FValue is empty.
  if (!FValue.empty()) return FValue;
  TElASN1ConstrainedTag seq;
  seq.SetTagId(0x30);
  seq.AddSimpleField(0x80, FKeyIdentifier);
  if (FAuthorityCertIssuer->GetCount() > 0) {
    // AddField answers the index of the new field; the cast relies on the argument true having
    // created a constrained tag.
    auto& issuer = static_cast<TElASN1ConstrainedTag&>(*seq.GetField(seq.AddField(true)));
    FAuthorityCertIssuer->SaveToTag(issuer);
    // Set after SaveToTag so that the final tag is [1] constructed, whatever id the list left on
    // it. SetValue looks for this same 0xA1.
    issuer.SetTagId(0xA1);
  }
  if (!FAuthorityCertSerial.empty()) seq.AddSimpleField(0x82, FAuthorityCertSerial);
  return ASN1SaveToByteArray(seq);
}

// --- private key usage period ---

void TElPrivateKeyUsagePeriodExtension::Clear() {
  TElCustomExtension::Clear();
  FNotBefore = FNotAfter = 0;
}

// Either bound may be missing: 0x80 marks the start and 0x81 the end. When the start is absent, i
// stays 0 and the end is looked for in the first field. A bound that is not present leaves its
// date field untouched.
void TElPrivateKeyUsagePeriodExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  int32_t i = 0;
  if (const auto* before = Prim(seq->GetField(0), 0x80)) {
    FNotBefore = GeneralizedTimeToDateTime(OctetsToText(before->GetContent()));
    i = 1;
  }
  if (const auto* after = Prim(seq->GetField(i), 0x81))
    FNotAfter = GeneralizedTimeToDateTime(OctetsToText(after->GetContent()));
}

// --- extended key usage ---

void TElExtendedKeyUsageExtension::Clear() {
  TElCustomExtension::Clear();
  FServerAuthentication = FClientAuthentication = FCodeSigning = FEmailProtection = false;
  FTimeStamping = FOCSPSigning = FSmartCardLogon = FKeyPurposeClientAuth = FKeyPurposeKDC = false;
  FCustomUsages.clear();
}

// Walks the list of purpose OIDs. A known one sets its flag, so repeating it changes nothing; an
// unknown one is appended to FCustomUsages in encounter order, and a repeat there is kept as a
// second entry.
void TElExtendedKeyUsageExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  for (int32_t i = 0; i < seq->GetCount(); ++i) {
    const auto* oidTag = Prim(seq->GetField(i), 0x06);
    if (!oidTag) {
      // If the call returns, the loop goes on, so the purposes after the bad element are still
      // read.
      RaiseInvalidExtensionError();
      continue;
    }
    ByteArray oid = oidTag->GetContent();
    ByteSpan o(oid);
    if (SB_OID_SERVER_AUTH == o)
      FServerAuthentication = true;
    else if (SB_OID_CLIENT_AUTH == o)
      FClientAuthentication = true;
    else if (SB_OID_CODE_SIGNING == o)
      FCodeSigning = true;
    else if (SB_OID_EMAIL_PROT == o)
      FEmailProtection = true;
    else if (SB_OID_TIME_STAMPING == o)
      FTimeStamping = true;
    else if (SB_OID_OCSP_SIGNING == o)
      FOCSPSigning = true;
    // The smart-card log-on and the two key-purpose identifiers have no value in this system,
    // so only an empty OID matches them.
    else if (oid.empty())
      FSmartCardLogon = FKeyPurposeClientAuth = FKeyPurposeKDC = true;
    else
      FCustomUsages.push_back(oid);
  }
}

// Appends without looking for duplicates; the answer is the index of the new entry.
int32_t TElExtendedKeyUsageExtension::AddCustomUsage(const ByteArray& oid) {
  FCustomUsages.push_back(oid);
  return GetCustomUsageCount() - 1;
}

void TElExtendedKeyUsageExtension::RemoveCustomUsage(int32_t index) {
  // Called for its range check alone: it throws before erase could be given an iterator outside
  // the vector.
  GetCustomUsage(index);
  FCustomUsages.erase(FCustomUsages.begin() + index);
}

const ByteArray& TElExtendedKeyUsageExtension::GetCustomUsage(int32_t index) const {
  if (index < 0 || index >= GetCustomUsageCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  return FCustomUsages[static_cast<size_t>(index)];
}

void TElExtendedKeyUsageExtension::SetCustomUsage(int32_t index, const ByteArray& oid) {
  // The same range check guards the unchecked subscript below.
  GetCustomUsage(index);
  FCustomUsages[static_cast<size_t>(index)] = oid;
}

// Counts each set flag once plus every custom entry: server and client authentication with one
// custom OID give 1 + 1 + 1 = 3.
int32_t TElExtendedKeyUsageExtension::GetTotalUsageCount() const {
  const bool flags[] = {FServerAuthentication, FClientAuthentication, FCodeSigning,
                        FEmailProtection,      FTimeStamping,         FOCSPSigning,
                        FSmartCardLogon,       FKeyPurposeClientAuth, FKeyPurposeKDC};
  int32_t n = GetCustomUsageCount();
  for (bool f : flags) n += f ? 1 : 0;
  return n;
}

// --- alternative names ---

void TElAlternativeNameExtension::Clear() {
  TElCustomExtension::Clear();
  // References from an earlier GetContent end here, since the old list is destroyed.
  // FIssuerAltName is kept, so the object still knows which of the two extensions it stands for.
  FContent = std::make_unique<TElGeneralNames>();
}

ByteArray TElAlternativeNameExtension::GetOID() const {
  // An OID accepted by SetOID takes precedence over the constructor's choice.
  if (!FOID.empty()) return FOID;
  return FIssuerAltName ? SB_CERT_OID_ISSUER_ALTERNATIVE_NAME : SB_CERT_OID_SUBJECT_ALTERNATIVE_NAME;
}

// Any OID other than the two alternative-name ones is ignored without an error. FIssuerAltName
// does not follow the change, so after setting the opposite OID the two getters can disagree.
void TElAlternativeNameExtension::SetOID(const ByteArray& value) {
  if (SB_CERT_OID_ISSUER_ALTERNATIVE_NAME == ByteSpan(value) || SB_CERT_OID_SUBJECT_ALTERNATIVE_NAME == ByteSpan(value))
    FOID = value;
}

void TElAlternativeNameExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  FContent->LoadFromTag(*seq, false);
}

ByteArray TElAlternativeNameExtension::GetValue() const {
  // As with the authority key identifier, stored bytes hide later edits to the names in FContent.
  if (!FValue.empty()) return FValue;
  TElASN1ConstrainedTag seq;
  // No tag id is set here, so the outer tag of the result is the one SaveToTag leaves on seq.
  FContent->SaveToTag(seq);
  return ASN1SaveToByteArray(seq);
}

// --- Netscape extensions ---

void TElNetscapeCertTypeExtension::Clear() {
  TElCustomExtension::Clear();
  FCertType = 0;
}

// Translates the flag octet of a BIT STRING into bits numbered by TElNetscapeCertTypeFlag, which
// run the other way. An octet of 0x44 = 0x40 + 0x04 finds nsSSLServer (1) and nsSSLCA (4), so 0x02
// + 0x10 = 0x12 is added to FCertType.
void TElNetscapeCertTypeExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1SimpleTag* bits = tree ? Prim(Top(*tree), 0x03) : nullptr;
  if (!bits) return RaiseInvalidExtensionError();
  ByteArray c = bits->GetContent();
  // c[0] is the count of unused bits; without a flag octet, 0 stands in and no flag is added.
  uint8_t b = c.size() >= 2 ? c[1] : 0;
  struct Map {
    uint8_t bit;
    TElNetscapeCertTypeFlag flag;
  };
  // Mask 0x08 has no entry, so that bit is dropped, and the flags after it are not simply the
  // mirrored bit numbers.
  static constexpr Map kMap[] = {{0x80, nsSSLClient}, {0x40, nsSSLServer}, {0x20, nsSMIME},        {0x10, nsObjectSign},
                                 {0x04, nsSSLCA},     {0x02, nsSMIMECA},   {0x01, nsObjectSignCA}};
  for (const Map& m : kMap)
    if (b & m.bit) FCertType |= static_cast<TElNetscapeCertType>(1u << m.flag);
}

void TElNetscapeString::Clear() {
  TElCustomExtension::Clear();
  FContent.clear();
}

// Calls neither the base SetValue nor RaiseInvalidExtensionError, so content that does not parse
// to a primitive tag is passed over quietly.
void TElNetscapeString::SetValue(const ByteArray& value) {
  auto tree = ParseSingle(value);
  const TElASN1SimpleTag* text = tree ? AnyPrim(Top(*tree)) : nullptr;
  if (!text) return;
  uint8_t id = text->GetTagId();
  // Accepts PrintableString, IA5String and VisibleString; the tag id goes along because
  // ASN1ReadString takes it with the octets.
  if (id == 0x13 || id == 0x16 || id == 0x1A) FContent = ASN1ReadString(text->GetContent(), id);
}

void TElOCSPNoCheckExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  // The whole value must be the two octets of a DER NULL, 05 00. The base has already been given
  // the value when this check reports an error.
  if (value != FNull) RaiseInvalidExtensionError();
}

// --- container ---

TElCertificateExtensions::TElCertificateExtensions()
    : FAuthorityKeyIdentifier(std::make_unique<TElAuthorityKeyIdentifierExtension>()),
      FSubjectKeyIdentifier(std::make_unique<TElSubjectKeyIdentifierExtension>()),
      FKeyUsage(std::make_unique<TElKeyUsageExtension>()),
      FPrivateKeyUsagePeriod(std::make_unique<TElPrivateKeyUsagePeriodExtension>()),
      FCertificatePolicies(std::make_unique<TElCertificatePoliciesExtension>()),
      FPolicyMappings(std::make_unique<TElPolicyMappingsExtension>()),
      FSubjectAlternativeName(std::make_unique<TElAlternativeNameExtension>(false)),
      FIssuerAlternativeName(std::make_unique<TElAlternativeNameExtension>(true)),
      FBasicConstraints(std::make_unique<TElBasicConstraintsExtension>()),
      FNameConstraints(std::make_unique<TElNameConstraintsExtension>()),
      FPolicyConstraints(std::make_unique<TElPolicyConstraintsExtension>()),
      FExtendedKeyUsage(std::make_unique<TElExtendedKeyUsageExtension>()),
      FCRLDistributionPoints(std::make_unique<TElCRLDistributionPointsExtension>()),
      FAuthorityInformationAccess(std::make_unique<TElAuthorityInformationAccessExtension>()),
      FNetscapeCertType(std::make_unique<TElNetscapeCertTypeExtension>()),
      FNetscapeComment(std::make_unique<TElNetscapeComment>()),
      FNetscapeCAPolicy(std::make_unique<TElNetscapeCAPolicy>()),
      FNetscapeCARevokeURL(std::make_unique<TElNetscapeCARevokeURL>()),
      FNetscapeRevokeURL(std::make_unique<TElNetscapeRevokeURL>()),
      FNetscapeServerName(std::make_unique<TElNetscapeServerName>()),
      FNetscapeBaseURL(std::make_unique<TElNetscapeBaseURL>()),
      FNetscapeRenewalURL(std::make_unique<TElNetscapeRenewalURL>()),
      FCommonName(std::make_unique<TElCommonName>()),
      FSubjectDirectoryAttributes(std::make_unique<TElSubjectDirectoryAttributesExtension>()),
      FOCSPNoCheck(std::make_unique<TElOCSPNoCheckExtension>()) {}

// Resets the known objects in place, so references handed out by the container's getters stay
// valid. A known extension added to the class must be listed here too, or its old fields survive
// into the next use.
void TElCertificateExtensions::ClearExtensions() {
  TElCustomExtension* known[] = {
      FAuthorityKeyIdentifier.get(), FSubjectKeyIdentifier.get(),      FKeyUsage.get(),
      FPrivateKeyUsagePeriod.get(),  FCertificatePolicies.get(),       FPolicyMappings.get(),
      FSubjectAlternativeName.get(), FIssuerAlternativeName.get(),     FBasicConstraints.get(),
      FNameConstraints.get(),        FPolicyConstraints.get(),         FExtendedKeyUsage.get(),
      FCRLDistributionPoints.get(),  FAuthorityInformationAccess.get(), FNetscapeCertType.get(),
      FNetscapeComment.get(),        FNetscapeCAPolicy.get(),          FNetscapeCARevokeURL.get(),
      FNetscapeRevokeURL.get(),      FNetscapeServerName.get(),        FNetscapeBaseURL.get(),
      FNetscapeRenewalURL.get(),     FCommonName.get(),                FSubjectDirectoryAttributes.get(),
      FOCSPNoCheck.get()};
  for (TElCustomExtension* e : known) {
    e->Clear();
    // The critical flag is reset by its own call, so the result does not depend on each Clear
    // override doing it.
    e->SetCritical(false);
  }
  FOtherList.clear();
  FIncluded = 0;
}

TElCustomExtension& TElCertificateExtensions::GetOtherExtensions(int32_t index) const {
  // Throws on a bad index, since a reference cannot express "none"; RemoveOther answers false
  // instead.
  if (index < 0 || index >= GetOtherCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  return *FOtherList[static_cast<size_t>(index)];
}

// A negative count is treated as 0. Going from 3 entries to 5 leaves the resize at 3 and appends
// two objects; going from 3 to 1 destroys the last two.
void TElCertificateExtensions::SetOtherCount(int32_t value) {
  size_t n = static_cast<size_t>(std::max(value, 0));
  // The resize is capped at the current size because growing this way would add null pointers,
  // which GetOtherExtensions would then dereference.
  FOtherList.resize(std::min(n, FOtherList.size()));
  while (FOtherList.size() < n) FOtherList.push_back(std::make_unique<TElCustomExtension>());
}

bool TElCertificateExtensions::RemoveOther(int32_t index) {
  if (index < 0 || index >= GetOtherCount()) return false;
  FOtherList.erase(FOtherList.begin() + index);
  return true;
}

TElCustomExtension& TElCertificateExtensions::AddOther() {
  FOtherList.push_back(std::make_unique<TElCustomExtension>());
  return *FOtherList.back();
}

// --- reader ---

void TElExtensionReader::ParseExtension(const ByteArray& oid, bool critical, const ByteArray& content) {
  TElCertificateExtensions& x = FCertificateExtensions;
  struct Row {
    SBConstArray oid;
    TElCustomExtension* object;
    TSBCertificateExtension member;
    // Set for the extensions that strict mode refuses when critical: both key identifiers, policy
    // mappings and authority information access.
    bool strict;
  };
  // Two extensions have a second, older OID that leads to the same object and the same bit. A new
  // known extension needs a row here, or it ends up among the others.
  const Row rows[] = {
      {SB_CERT_OID_BASIC_CONSTRAINTS, &x.GetBasicConstraints(), ceBasicConstraints, false},
      {SB_CERT_OID_BASIC_CONSTRAINTS_OLD, &x.GetBasicConstraints(), ceBasicConstraints, false},
      {SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER, &x.GetAuthorityKeyIdentifier(), ceAuthorityKeyIdentifier, true},
      {SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER_OLD, &x.GetAuthorityKeyIdentifier(), ceAuthorityKeyIdentifier, true},
      {SB_CERT_OID_SUBJECT_KEY_IDENTIFIER, &x.GetSubjectKeyIdentifier(), ceSubjectKeyIdentifier, true},
      {SB_CERT_OID_KEY_USAGE, &x.GetKeyUsage(), ceKeyUsage, false},
      {SB_CERT_OID_PRIVATE_KEY_USAGE_PERIOD, &x.GetPrivateKeyUsagePeriod(), cePrivateKeyUsagePeriod, false},
      {SB_CERT_OID_CERTIFICATE_POLICIES, &x.GetCertificatePolicies(), ceCertificatePolicies, false},
      {SB_CERT_OID_POLICY_MAPPINGS, &x.GetPolicyMappings(), cePolicyMappings, true},
      {SB_CERT_OID_POLICY_CONSTRAINTS, &x.GetPolicyConstraints(), cePolicyConstraints, false},
      {SB_CERT_OID_EXTENDED_KEY_USAGE, &x.GetExtendedKeyUsage(), ceExtendedKeyUsage, false},
      {SB_CERT_OID_AUTHORITY_INFORMATION_ACCESS, &x.GetAuthorityInformationAccess(), ceAuthorityInformationAccess,
       true},
      {SB_CERT_OID_NAME_CONSTRAINTS, &x.GetNameConstraints(), ceNameConstraints, false},
      {SB_CERT_OID_CRL_DISTRIBUTION_POINTS, &x.GetCRLDistributionPoints(), ceCRLDistributionPoints, false},
      {SB_CERT_OID_ISSUER_ALTERNATIVE_NAME, &x.GetIssuerAlternativeName(), ceIssuerAlternativeName, false},
      {SB_CERT_OID_SUBJECT_ALTERNATIVE_NAME, &x.GetSubjectAlternativeName(), ceSubjectAlternativeName, false},
      {SB_CERT_OID_NETSCAPE_CERT_TYPE, &x.GetNetscapeCertType(), ceNetscapeCertType, false},
      {SB_CERT_OID_NETSCAPE_BASE_URL, &x.GetNetscapeBaseURL(), ceNetscapeBaseURL, false},
      {SB_CERT_OID_NETSCAPE_REVOKE_URL, &x.GetNetscapeRevokeURL(), ceNetscapeRevokeURL, false},
      {SB_CERT_OID_NETSCAPE_CA_REVOKE_URL, &x.GetNetscapeCARevokeURL(), ceNetscapeCARevokeURL, false},
      {SB_CERT_OID_NETSCAPE_RENEWAL_URL, &x.GetNetscapeRenewalURL(), ceNetscapeRenewalURL, false},
      {SB_CERT_OID_NETSCAPE_CA_POLICY, &x.GetNetscapeCAPolicy(), ceNetscapeCAPolicyURL, false},
      {SB_CERT_OID_NETSCAPE_SERVER_NAME, &x.GetNetscapeServerName(), ceNetscapeServerName, false},
      {SB_CERT_OID_NETSCAPE_COMMENT, &x.GetNetscapeComment(), ceNetscapeComment, false},
      {SB_CERT_OID_COMMON_NAME, &x.GetCommonName(), ceCommonName, false},
      {SB_CERT_OID_SUBJECT_DIRECTORY_ATTRIBUTES, &x.GetSubjectDirectoryAttributes(), ceSubjectDirectoryAttributes,
       false},
      {SB_CERT_OID_OCSP_NO_CHECK, &x.GetOCSPNoCheck(), ceOCSPNoCheck, false},
  };
  TElCustomExtension* target = nullptr;
  for (const Row& row : rows) {
    if (!(row.oid == ByteSpan(oid))) continue;
    target = row.object;
    // The bit is added before decoding, so IsIncluded tells that the extension was met, not that
    // its value was understood.
    x.SetIncluded(x.GetIncluded() | ExtensionBit(row.member));
    // Thrown outside the try block below, so this error reaches the caller without passing
    // DefaultExceptionHandler, and the target keeps its previous flag and value.
    if (row.strict && critical && FStrictMode) throw EElCertificateError(0, SNonCriticalExtensionMarkedAsCritical);
    break;
  }
  if (!target) target = &x.AddOther();
  // Set before decoding, so the flag is right even when SetValue throws and the error is
  // swallowed.
  target->SetCritical(critical);
  try {
    target->SetValue(content);
  } catch (...) {
    // The error goes on when DefaultExceptionHandler answers true, or when a critical extension
    // fails in strict mode. Otherwise the extension stays in the container with whatever SetValue
    // managed to store.
    if (DefaultExceptionHandler(std::current_exception()) || (critical && FStrictMode)) throw;
  }
  // Runs after a swallowed error as well, so an undecodable extension still receives its OID.
  // Classes with a fixed OID ignore the call.
  target->SetOID(oid);
}

}  // namespace selvaro
