/*
 * Parses a DER revocation list into issuer, times, CRL number and revoked serials, then answers
 * whether a certificate is among them. LoadFromBuffer keeps a copy of the input in FData and hands
 * it to Read, which walks the nested elements in their fixed order and passes each condition
 * through Need, so the first mismatch raises EElCRLError. IsPresent works on the fields a load
 * filled in, testing the issuer name before it searches the serials.
 */
#include "security/pki/SBCRLList.h"

#include "security/pki/SBX509.h"
#include "security/base/SBConstants.h"
#include "security/pki/internal/DerFields.h"
#include "security/pki/internal/X509Der.h"

namespace selvaro {

using namespace pkider;

namespace {

inline constexpr SBConstArray kOidCRLNumber = MakeOid("2.5.29.20");

void Need(bool condition) {
  if (!condition) throw EElCRLError(SInvalidCRLData);
}

}  // namespace

void TElCertificateRevocationList::Clear() {
  FData.clear();
  FVersion = 1;
  FIssuer.Clear();
  FSignatureAlgorithm.clear();
  FThisUpdate = 0;
  FNextUpdate = 0;
  FHasCRLNumber = false;
  FCRLNumber.clear();
  FRevoked.clear();
}

void TElCertificateRevocationList::LoadFromBuffer(const void* buffer, int32_t size) {
  LoadFromBuffer(BufferSpan(buffer, size));
}

void TElCertificateRevocationList::LoadFromBuffer(ByteSpan buffer) {
  // Read stores fields as it goes, appends to FRevoked and sets FVersion only for version 2, so it
  // counts on a cleared list; Clear is also what empties a half-read one after a failure.
  LoadOrClear([this] { Clear(); }, [&] {
    FData.assign(buffer.begin(), buffer.end());
    Read();
  });
}

// CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue BIT STRING }
void TElCertificateRevocationList::Read() {
  Element list, tbs, signatureAlgorithm, signature, field;
  Need(der::ReadOne(FData, list) && list.tag == 0x30);
  Reader top(list.content);
  Need(top.Expect(0x30, tbs) && top.Expect(0x30, signatureAlgorithm) && top.Expect(0x03, signature) && top.AtEnd());
  // The first octet of a BIT STRING counts the unused bits in its last octet, so it must exist and
  // be 0 to 7.
  Need(!signature.content.empty() && signature.content[0] < 8);

  Reader r(tbs.content);
  Need(r.Next(field));
  if (field.tag == 0x02) {
    // Only version 2 is written out; version 1 leaves the field away.
    int32_t version = 0;
    Need(ReadSmallInteger(field, version) && version == 1);
    FVersion = 2;
    Need(r.Next(field));
  }
  ByteArray innerAlgorithm, outerAlgorithm;
  ByteSpan innerParameters, outerParameters;
  Need(ReadAlgorithm(field, innerAlgorithm, innerParameters));
  Need(ReadAlgorithm(signatureAlgorithm, outerAlgorithm, outerParameters));
  Need(innerAlgorithm == outerAlgorithm);
  FSignatureAlgorithm = innerAlgorithm;
  Need(r.Next(field) && ReadName(field, FIssuer));
  Need(r.Next(field) && ReadTime(field, FThisUpdate));
  // The next update is optional and may be a UTCTime (0x17) or a GeneralizedTime (0x18); without
  // it FNextUpdate stays 0.
  if (r.Optional(0x17, field) || r.Optional(0x18, field)) Need(ReadTime(field, FNextUpdate));

  Element revoked, extensionsWrapper;
  if (r.Optional(0x30, revoked)) {
    Reader entries(revoked.content);
    while (!entries.AtEnd()) {
      Element entry, serial, date, entryExtensions;
      Need(entries.Expect(0x30, entry));
      Reader e(entry.content);
      TElRevokedCertificate item;
      Need(e.Next(serial) && ReadInteger(serial, item.SerialNumber));
      Need(e.Next(date) && ReadTime(date, item.RevocationDate));
      // Entry extensions belong to version 2 only; their form is checked and their content is not
      // kept.
      if (e.Optional(0x30, entryExtensions)) Need(FVersion == 2 && WellFormedExtensions(entryExtensions));
      Need(e.AtEnd());
      FRevoked.push_back(std::move(item));
    }
  }
  if (r.Optional(0xA0, extensionsWrapper)) {
    Need(FVersion == 2);
    Element extensions;
    ByteSpan value;
    Need(der::ReadOne(extensionsWrapper.content, extensions));
    Need(FindExtension(extensions, kOidCRLNumber, FHasCRLNumber, value));
    if (FHasCRLNumber) {
      Element number;
      // The top bit of the first octet is an INTEGER's sign, so 0x80 or above means a negative
      // number and is refused.
      Need(der::ReadOne(value, number) && ReadInteger(number, FCRLNumber) && FCRLNumber[0] < 0x80);
    }
  }
  Need(r.AtEnd());
}

bool TElCertificateRevocationList::GetCRLNumber(int64_t& value) const {
  if (!FHasCRLNumber) return false;
  const ByteSpan number = x509der::MinimalInteger(FCRLNumber);
  // Eight octets starting at 0x80 or above exceed the int64_t range; on false, value is left
  // untouched.
  if (number.size() > 8 || (number.size() == 8 && number[0] >= 0x80)) return false;
  uint64_t v = 0;
  // Big-endian: octets 01 2C give (1 << 8) | 0x2C = 300.
  for (uint8_t b : number) v = (v << 8) | b;
  value = static_cast<int64_t>(v);
  return true;
}

int32_t TElCertificateRevocationList::IndexOf(const ByteArray& serial) const {
  for (size_t i = 0; i < FRevoked.size(); ++i)
    if (x509der::SameInteger(FRevoked[i].SerialNumber, serial)) return static_cast<int32_t>(i);
  return -1;
}

bool TElCertificateRevocationList::IsPresent(const TElX509Certificate& certificate) {
  // Serials are unique only within one issuer, so a serial counts only when the names agree.
  if (FData.empty() || !CompareRDNAsStrings(FIssuer, certificate.GetIssuerRDN())) return false;
  return IndexOf(certificate.GetSerialNumber()) >= 0;
}

}  // namespace selvaro
