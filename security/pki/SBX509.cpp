/*
 * Reads an X.509 certificate from DER or Base64 into names, validity, extensions and key material,
 * and then compares, hashes, copies and exports it. A load runs from LoadFromBuffer through
 * ReadCertificate to ReadCertificateFromASN, which reads the TBS part first and sets up the key
 * last, because the key setup works on the stored SubjectPublicKeyInfo. The encoding stays in
 * FPData, of which the first FAllSize octets count; FAllSize 0 means that no certificate is
 * loaded. Work on the private key goes through FKeyMaterial, which can be null even after a
 * successful load.
 */
#include "security/pki/SBX509.h"

#include <algorithm>

#include "security/base/SBEncoding.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/pki/internal/X509Der.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"

namespace selvaro {

using namespace x509der;

namespace {

// FPData starts at this size and LoadFromBuffer only ever enlarges it, so its size says nothing
// about the certificate's length.
constexpr int32_t kInitialBufferSize = 4096;

// Being noreturn, it lets callers use a pointer right after the null check that leads here.
[[noreturn]] void InvalidData() { throw EElCertificateError(SB_X509_ERROR_INVALID_DATA, SInvalidCertificateData); }

// A value of zeros only becomes empty: 00 C1 gives C1, and 00 00 gives nothing.
ByteArray StripLeadingZeros(const ByteArray& v) {
  auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  return ByteArray(first, v.end());
}

// Whole octets after the first count 8 bits each, and the first one counts up to its highest set
// bit: 01 00 01 gives 2 * 8 + 1 = 17. Zero and empty input give 0.
int32_t BitLength(const ByteArray& magnitude) {
  ByteArray m = StripLeadingZeros(magnitude);
  if (m.empty()) return 0;
  int32_t bits = static_cast<int32_t>(m.size() - 1) * 8;
  for (uint8_t b = m[0]; b; b >>= 1) ++bits;
  return bits;
}

// Accepts Base64 characters until padding, CR and LF anywhere, at most two '=' and NUL only
// after padding.
class Base64Sniffer {
 public:
  // The answer depends on the characters before, so one object must see the text in order from its
  // start. "QQ==" passes, while in "QQ=Q" the last Q fails because FPadding is already 1.
  bool Accept(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
      return FPadding == 0;
    if (c == '\r' || c == '\n') return true;
    if (c == '=') return ++FPadding <= 2;
    if (c == 0) return FPadding > 0;
    return false;
  }

 private:
  int FPadding = 0;
};

}  // namespace

// Copies one name attribute into the matching TName field. An OID outside the table changes
// nothing, and a repeated OID overwrites the earlier value, so the last one in the name wins.
void AddFieldByOID(TName& name, const ByteArray& oid, const ByteArray& value, uint8_t tag) {
  struct Field {
    SBConstArray oid;
    // A pointer to member lets the one loop below fill whichever field the OID selects.
    UString TName::*field;
  };
  static const Field kFields[] = {
      {SB_CERT_OID_COMMON_NAME, &TName::CommonName},
      {SB_CERT_OID_COUNTRY, &TName::Country},
      {SB_CERT_OID_LOCALITY, &TName::Locality},
      {SB_CERT_OID_STATE_OR_PROVINCE, &TName::StateOrProvince},
      {SB_CERT_OID_ORGANIZATION, &TName::Organization},
      {SB_CERT_OID_ORGANIZATION_UNIT, &TName::OrganizationUnit},
      {SB_CERT_OID_EMAIL, &TName::EMailAddress},
      {SB_CERT_OID_SERIAL_NUMBER, &TName::SN},
  };
  for (const Field& f : kFields)
    if (f.oid == ByteSpan(oid)) {
      name.*f.field = ASN1ReadString(value, tag);
      return;
    }
}

void TElSubjectPublicKeyInfo::Clear() {
  FAlgorithm.reset();
  FRawData.clear();
  FFullData.clear();
}

// FVersion counts from 1, unlike the encoded version, which counts from 0. The 3 set here holds
// until ReadTBSCertificate puts the version it read in its place.
void TElTBSCertificate::Clear() {
  FVersion = 3;
  FSerialNumber.clear();
  FIssuerUniqueID.clear();
  FSubjectUniqueID.clear();
  FSignatureIdentifier.reset();
  FValidity = TValidity{};
  FSubjectPublicKeyInfo.Clear();
}

// --- life cycle ---

TElX509Certificate::TElX509Certificate(void* /*owner*/)
    : FPData(kInitialBufferSize), FCertificateExtensions(std::make_unique<TElCertificateExtensions>()) {}

TElX509Certificate::~TElX509Certificate() = default;

// Drops what a load derived from the encoding. The TBS fields are not touched here, since
// ReadTBSCertificate clears them when it starts, and the extensions are cleared by LoadFromBuffer
// itself.
void TElX509Certificate::ClearData() {
  FIssuerName = TName{};
  FSubjectName = TName{};
  FAllSize = 0;
  FIssuerRDN.Clear();
  FSubjectRDN.Clear();
  FPublicKey = TElX509PublicKeyParts{};
  FKeyMaterial.reset();
  FSignatureValue.clear();
  FPKCS11Label.clear();
  FPKCS11Handle = 0;
}

// One sniffer runs over the whole input so that its padding count carries along. Empty input
// passes, because no character is there to refuse.
bool TElX509Certificate::IsBase64Sequence(const uint8_t* buffer, size_t size) {
  Base64Sniffer sniffer;
  for (size_t i = 0; i < size; ++i)
    if (!sniffer.Accept(buffer[i])) return false;
  return true;
}

bool TElX509Certificate::IsBase64UnicodeSequence(const uint8_t* buffer, size_t size) {
  // UTF-16 text has whole code units: an odd last byte is no part of one.
  if (size % 2 != 0) return false;
  Base64Sniffer sniffer;
  for (size_t i = 0; i + 1 < size; i += 2) {
    // The characters are expected as little-endian UTF-16, so 'A' is 41 00. A byte order mark FF
    // FE fails here, as its second byte is not 0.
    if (buffer[i + 1] != 0) return false;
    if (!sniffer.Accept(buffer[i])) return false;
  }
  return true;
}

void TElX509Certificate::LoadFromBuffer(const void* buffer, int32_t size) {
  LoadFromBuffer(ByteSpan(static_cast<const uint8_t*>(buffer), size > 0 ? static_cast<size_t>(size) : 0));
}

void TElX509Certificate::LoadFromBuffer(ByteSpan buffer) {
  ByteArray decoded;
  ByteSpan der = buffer;
  bool decodeFailed = false;
  const int32_t inSize = static_cast<int32_t>(std::min<size_t>(buffer.size(), INT32_MAX));
  // DER begins with 30, which is also the character '0', but a long-form length octet such as 82
  // is no Base64 character, so a certificate in DER falls through to be read as it is.
  if (IsBase64UnicodeSequence(buffer.data(), buffer.size()) || IsBase64Sequence(buffer.data(), buffer.size())) {
    const bool unicode = IsBase64UnicodeSequence(buffer.data(), buffer.size());
    decoded.resize(buffer.size());
    // Goes in as the capacity of the output and comes back as the decoded length. The input's size
    // is enough room, since Base64 text is longer than what it encodes.
    int32_t outSize = inSize;
    int32_t rc = unicode ? Base64UnicodeDecode(buffer.data(), inSize, decoded.data(), outSize)
                         : Base64Decode(buffer.data(), inSize, decoded.data(), outSize, false);
    decodeFailed = rc != BASE64_DECODE_OK;
    decoded.resize(decodeFailed ? 0 : static_cast<size_t>(outSize));
    der = decoded;
  }
  ClearData();
  FCertificateExtensions->ClearExtensions();
  // The failure is raised only now, after the old content was cleared, so that bad Base64 does not
  // leave the previous certificate in place with its FAllSize.
  if (decodeFailed) InvalidData();
  if (der.size() > static_cast<size_t>(SB_X509_MAX_CERTIFICATE_SIZE))
    throw EElX509Error(SB_X509_ERROR_CERTIFICATE_TOO_LONG, SCertificateTooLong);
  // The buffer never shrinks: after a shorter certificate, octets of a longer one may remain
  // behind FAllSize.
  if (der.size() > FPData.size()) FPData.resize(der.size());
  std::copy(der.begin(), der.end(), FPData.begin());
  // A provisional length that still includes trailing bytes; ReadCertificateFromASN replaces it
  // with the size of the certificate element.
  FAllSize = static_cast<int32_t>(der.size());
  ReadCertificate();
}

// Returns the parsed identifier and leaves unknownEncoded empty, or returns null and puts the
// identifier's encoding there. The two kinds of failure share one exception type, so the message
// text tells them apart.
std::unique_ptr<TElAlgorithmIdentifier> TElX509Certificate::SignatureAlgorithmOf(const TElASN1ConstrainedTag& tag,
                                                                                ByteArray& unknownEncoded) {
  unknownEncoded.clear();
  try {
    return TElAlgorithmIdentifier::CreateFromTag(tag);
  } catch (const EElAlgorithmIdentifierError& e) {
    // An algorithm the library does not know still leaves a certificate to read: only its
    // signature cannot be checked. A malformed identifier is malformed data.
    if (std::string_view(e.what()) != SUnknownAlgorithmIdentifier) throw;
  }
  unknownEncoded = ASN1SaveToByteArray(tag);
  return nullptr;
}

void TElX509Certificate::ReadCertificate() {
  FCertificateOffset = 0;
  FCertificateSize = 0;
  FBelongsTo = 0;
  // Stays at FF if the read below throws; 0 is set only after everything was read.
  FErrorCode = 0xFF;
  try {
    ReadCertificateFromASN();
  } catch (...) {
    // A failed load leaves nothing that looks like a certificate.
    FAllSize = 0;
    throw;
  }
  FErrorCode = 0;
}

// Checks the outer shape, a SEQUENCE of exactly the TBS part, the signature algorithm and the
// signature BIT STRING, before it reads any of them. SetupKeyMaterial must stay last, because it
// needs the key algorithm and the key bits that ReadTBSCertificate stores.
void TElX509Certificate::ReadCertificateFromASN() {
  TElASN1ConstrainedTag root;
  int64_t consumed = root.LoadFromBufferSingle(GetCertificateBinary());
  if (consumed < 0 || root.GetCount() < 1) InvalidData();
  const auto* cert = Cons(root.GetField(0), 0x30);
  if (!cert || cert->GetCount() != 3) InvalidData();
  const auto* tbs = Cons(cert->GetField(0), 0x30);
  const auto* sigAlg = Cons(cert->GetField(1), 0x30);
  const auto* sigValue = Prim(cert->GetField(2), 0x03);
  if (!tbs || !sigAlg || !sigValue) InvalidData();
  // Bytes after the first element are not part of the certificate.
  FAllSize = static_cast<int32_t>(cert->GetTagSize());
  ReadTBSCertificate(*tbs);
  FSignatureAlgorithm = SignatureAlgorithmOf(*sigAlg, FSignatureAlgorithmEncoded);
  ByteArray signature = sigValue->GetContent();
  // The first content octet of a BIT STRING counts its unused bits and is no part of the
  // signature.
  if (!signature.empty()) FSignatureValue.assign(signature.begin() + 1, signature.end());
  SetupKeyMaterial();
}

// Walks the fields by position. The optional version shifts the rest, so i is 1 with a version and
// 0 without, and the mandatory fields stand at i to i + 5. The optional fields after them are
// followed with g.
void TElX509Certificate::ReadTBSCertificate(const TElASN1ConstrainedTag& t) {
  FtbsCertificate.Clear();
  // Offset and size mark the TBS part within the loaded encoding; SameCertificate compares just
  // that stretch.
  FCertificateOffset = static_cast<int32_t>(t.GetTagOffset());
  FCertificateSize = static_cast<int32_t>(t.GetTagSize());
  if (t.GetCount() == 0) InvalidData();

  int32_t i = 0;
  const auto* versionTag = Cons(t.GetField(0), 0xA0);
  const TElASN1SimpleTag* versionInt =
      versionTag && versionTag->GetCount() == 1 ? Prim(versionTag->GetField(0), 0x02) : nullptr;
  // An encoded 2 gives version 3, and a missing version means version 1. A malformed version
  // element leaves i at 0, so it is then taken for the serial number and refused there.
  if (versionInt) {
    ByteArray v = versionInt->GetContent();
    FtbsCertificate.FVersion = v.empty() ? 1 : static_cast<uint8_t>(v[0] + 1);
    i = 1;
  } else {
    FtbsCertificate.FVersion = 1;
  }

  const auto* serial = Prim(t.GetField(i), 0x02);
  if (!serial) InvalidData();
  // The serial is kept as its INTEGER content: a 00 put in front of a negative serial (85 01)
  // would make it the positive serial 00 85 01 of another certificate.
  ByteArray s = serial->GetContent();
  // An empty INTEGER is kept as the single octet 00, so the sign test on the next line has an
  // octet to look at.
  if (s.empty()) s.push_back(0);
  FNegativeSerial = s[0] >= 0x80;
  FtbsCertificate.FSerialNumber = std::move(s);

  const auto* sigId = Cons(t.GetField(i + 1), 0x30);
  if (!sigId) InvalidData();
  FtbsCertificate.FSignatureIdentifier = SignatureAlgorithmOf(*sigId, FTBSSignatureAlgorithmEncoded);

  const auto* issuer = Cons(t.GetField(i + 2), 0x30);
  if (!issuer) InvalidData();
  ReadRDNSequence(*issuer, FIssuerRDN, FIssuerName);

  const auto* validity = Cons(t.GetField(i + 3), 0x30);
  if (!validity || validity->GetCount() != 2) InvalidData();
  FtbsCertificate.FValidity.NotBefore = ReadTime(validity->GetField(0));
  FtbsCertificate.FValidity.NotAfter = ReadTime(validity->GetField(1));

  const auto* subject = Cons(t.GetField(i + 4), 0x30);
  if (!subject) InvalidData();
  ReadRDNSequence(*subject, FSubjectRDN, FSubjectName);

  const auto* spki = Cons(t.GetField(i + 5), 0x30);
  if (!spki) InvalidData();
  ReadSPKI(*spki);

  // With a version present i is 1, so g starts at 7, the first place after the public key.
  int32_t g = i + 6;
  const uint8_t version = FtbsCertificate.FVersion;
  // Version 1 ends with the public key, so a further field is an error unless FIgnoreVersion is
  // set.
  if (!FIgnoreVersion && version < 2 && g < t.GetCount()) InvalidData();
  auto uniqueId = [](const TElASN1SimpleTag& tag) {
    ByteArray c = tag.GetContent();
    // Drops the unused-bits octet only when it is 0: 00 AB is kept as AB, while 04 A0 stays whole
    // so that the count is not lost.
    if (!c.empty() && c[0] == 0) c.erase(c.begin());
    return c;
  };
  if (const auto* issuerUID = Prim(t.GetField(g), 0x81)) {
    FtbsCertificate.FIssuerUniqueID = uniqueId(*issuerUID);
    g = i + 7;
  }
  if (const auto* subjectUID = Prim(t.GetField(g), 0x82)) {
    FtbsCertificate.FSubjectUniqueID = uniqueId(*subjectUID);
    ++g;
  }
  // Version 2 added the unique identifiers but not the extensions, so after those two nothing may
  // follow below version 3.
  if (!FIgnoreVersion && version <= 2 && g < t.GetCount()) InvalidData();
  if (g < t.GetCount()) {
    // The extensions are explicitly tagged: A3 must wrap exactly one SEQUENCE, which holds the
    // list.
    const auto* wrapper = Cons(t.GetField(g), 0xA3);
    const TElASN1ConstrainedTag* list =
        wrapper && wrapper->GetCount() == 1 ? Cons(wrapper->GetField(0), 0x30) : nullptr;
    if (!list) InvalidData();
    TElExtensionReader reader(*FCertificateExtensions, FStrictMode);
    for (int32_t e = 0; e < list->GetCount(); ++e) {
      const auto* ext = Cons(list->GetField(e), 0x30);
      const TElASN1SimpleTag* oid = ext && ext->GetCount() >= 1 ? Prim(ext->GetField(0), 0x06) : nullptr;
      if (!oid) InvalidData();
      bool critical = false;
      // The critical flag is optional and false by default, so the value is field 1 without it and
      // field 2 with it.
      int32_t valueIndex = 1;
      if (ext->GetCount() > 1) {
        if (const auto* flag = Prim(ext->GetField(1), 0x01)) {
          ByteArray c = flag->GetContent();
          // Only the DER form of TRUE, one octet FF, marks the extension critical; another value
          // such as 01 counts as false.
          critical = c.size() == 1 && c[0] == 0xFF;
          valueIndex = 2;
        }
      }
      const auto* value = Prim(ext->GetField(valueIndex), 0x04);
      if (!value) InvalidData();
      reader.ParseExtension(oid->GetContent(), critical, value->GetContent());
    }
    ++g;
  }
  // Fields left over at this point have an unknown tag or stand in the wrong order.
  if (g < t.GetCount()) InvalidData();
}

// Flattens the name into a list of attributes and gives each the number of its SET as group. Two
// attributes in the first SET both get group 0, so a multi-valued RDN can be told from two single
// ones.
void TElX509Certificate::ReadRDNSequence(const TElASN1ConstrainedTag& name, TElRelativeDistinguishedName& rdn,
                                         TName& fields) {
  rdn.Clear();
  for (int32_t group = 0; group < name.GetCount(); ++group) {
    const auto* set = Cons(name.GetField(group), 0x31);
    if (!set) InvalidData();
    for (int32_t a = 0; a < set->GetCount(); ++a) {
      const auto* attr = Cons(set->GetField(a), 0x30);
      const TElASN1SimpleTag* oid = attr && attr->GetCount() == 2 ? Prim(attr->GetField(0), 0x06) : nullptr;
      if (!oid) InvalidData();
      const TElASN1CustomTag* valueTag = attr->GetField(1);
      int32_t index;
      // A constructed value has no plain string content, so its whole encoding is stored, with tag
      // 0 to mark it. A primitive value is stored as content octets with its own tag.
      if (valueTag->GetConstrained()) {
        index = rdn.Add(oid->GetContent(), ASN1SaveToByteArray(*valueTag));
        rdn.SetTags(index, 0);
      } else {
        index = rdn.Add(oid->GetContent(), static_cast<const TElASN1SimpleTag&>(*valueTag).GetContent(),
                        valueTag->GetTagId());
        rdn.SetTags(index, valueTag->GetTagId());
      }
      rdn.SetGroups(index, group);
    }
  }
  // Runs after the whole name was read, so a malformed name fills no field.
  for (int32_t k = 0; k < rdn.GetCount(); ++k) AddFieldByOID(fields, rdn.GetOIDs(k), rdn.GetValues(k), rdn.GetTags(k));
}

// Tag 17 is UTCTime and 18 GeneralizedTime, and each needs its own parser, as UTCTime has a
// two-digit year. Other tags are refused.
TElDateTime TElX509Certificate::ReadTime(const TElASN1CustomTag* tag) const {
  const TElASN1SimpleTag* simple = AnyPrim(tag);
  if (!simple || (simple->GetTagId() != 0x17 && simple->GetTagId() != 0x18)) InvalidData();
  UString text = OctetsToText(simple->GetContent());
  // An empty or malformed time would read as the empty date: it is no valid certificate.
  if (text.empty()) InvalidData();
  try {
    return simple->GetTagId() == 0x17 ? UTCTimeToDateTime(text, false) : GeneralizedTimeToDateTime(text);
  } catch (...) {
    // When DefaultExceptionHandler returns true, the original exception goes on to the caller;
    // otherwise a conversion failure is reported as invalid certificate data.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    InvalidData();
  }
}

// Stores the key in three forms: FFullData is the whole structure, FRawData the BIT STRING content
// with its unused-bits octet, and FPublicKeyBlob the key bits alone. The last is what
// SetupKeyMaterial reads.
void TElX509Certificate::ReadSPKI(const TElASN1ConstrainedTag& s) {
  TElSubjectPublicKeyInfo& info = FtbsCertificate.FSubjectPublicKeyInfo;
  try {
    const TElASN1ConstrainedTag* alg = s.GetCount() == 2 ? Cons(s.GetField(0), 0x30) : nullptr;
    const TElASN1SimpleTag* key = s.GetCount() == 2 ? Prim(s.GetField(1), 0x03) : nullptr;
    if (!alg || !key) InvalidData();
    try {
      info.FAlgorithm = TElAlgorithmIdentifier::CreateFromTag(*alg);
    } catch (const EElAlgorithmIdentifierError&) {
      // An unknown key algorithm is no error: the key just stays unread.
      info.FAlgorithm.reset();
    }
    info.FFullData = ASN1SaveToByteArray(s);
    ByteArray content = key->GetContent();
    // A key is made of whole octets, so a count of unused bits other than 0 is refused.
    if (content.empty() || content[0] != 0) InvalidData();
    info.FRawData = content;
    ByteArray bits(content.begin() + 1, content.end());
    // An EC public key is a bare point and no ASN.1 element, so only the other kinds must parse as
    // a tree.
    if (info.GetPublicKeyAlgorithm() != SB_CERT_ALGORITHM_EC) {
      TElASN1ConstrainedTag keyTree;
      if (bits.empty() || !keyTree.LoadFromBuffer(bits)) InvalidData();
    }
    FPublicKeyBlob = std::move(bits);
  } catch (const EElCertificateError&) {
    // Errors raised by InvalidData in the block above already have the right type and pass
    // unchanged.
    throw;
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    InvalidData();
  }
}

// Fills FPublicKey and FKeyMaterial from the stored key bits. Each early return comes before
// Present is set, so an unsupported or unusable key leaves Present false.
void TElX509Certificate::SetupKeyMaterial() {
  FPublicKey = TElX509PublicKeyParts{};
  FKeyMaterial.reset();
  const TElSubjectPublicKeyInfo& info = FtbsCertificate.FSubjectPublicKeyInfo;
  if (info.FRawData.empty()) return;
  const ByteArray& bits = FPublicKeyBlob;
  // A key of the wrong shape leaves the certificate without a key, never fails the load.
  try {
    switch (info.GetPublicKeyAlgorithm()) {
      case SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION:
      case SB_CERT_ALGORITHM_ID_RSAPSS:
      case SB_CERT_ALGORITHM_ID_RSAOAEP: {
        auto tree = ParseSingle(bits);
        const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
        const TElASN1SimpleTag* n = seq && seq->GetCount() == 2 ? Prim(seq->GetField(0), 0x02) : nullptr;
        const TElASN1SimpleTag* e = seq && seq->GetCount() == 2 ? Prim(seq->GetField(1), 0x02) : nullptr;
        if (!n || !e) return;
        // DER puts 00 in front of a positive INTEGER whose top bit is set. A 2048-bit modulus thus
        // arrives as 257 octets, is kept as 256, and gives Bits = 255 * 8 + 8 = 2048.
        FPublicKey.Modulus = StripLeadingZeros(n->GetContent());
        FPublicKey.Exponent = StripLeadingZeros(e->GetContent());
        FPublicKey.Bits = BitLength(FPublicKey.Modulus);
        // If this binding fails, FKeyMaterial is null but Present still becomes true: the modulus
        // and exponent remain usable through GetRSAParams.
        BindRSAKeyMaterial(bits);
        break;
      }
      // The other kinds get key material that reports their size: the curve's (named or
      // explicit) for EC, P's for DSA and DH, the key's for GOST.
      case SB_CERT_ALGORITHM_EC:
      case SB_CERT_ALGORITHM_ID_DSA:
      case SB_CERT_ALGORITHM_DH_PUBLIC:
      case SB_CERT_ALGORITHM_GOST_R3410_1994:
      case SB_CERT_ALGORITHM_GOST_R3410_2001: {
        if (bits.empty()) return;
        BindValueKeyMaterial(info.GetPublicKeyAlgorithm(), bits);
        FPublicKey.Bits = FKeyMaterial ? FKeyMaterial->GetBits() : 0;
        // Unlike RSA, these kinds keep no key parts of their own, so without material that reports
        // a size there is no key to offer.
        if (FPublicKey.Bits == 0) {
          FKeyMaterial.reset();
          return;
        }
        break;
      }
      default:
        return;
    }
    FPublicKey.Present = true;
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    FPublicKey = TElX509PublicKeyParts{};
  }
}

// The caller passes just the five codes of its own case group, so the default branch stands for
// GOST R 34.10-2001.
void TElX509Certificate::BindValueKeyMaterial(int32_t algorithm, const ByteArray& bits) {
  std::unique_ptr<TElPublicValueKeyMaterial> material;
  switch (algorithm) {
    case SB_CERT_ALGORITHM_EC: material = std::make_unique<TElECKeyMaterial>(FCryptoProviderManager, FCryptoProvider); break;
    case SB_CERT_ALGORITHM_ID_DSA: material = std::make_unique<TElDSAKeyMaterial>(FCryptoProviderManager, FCryptoProvider); break;
    case SB_CERT_ALGORITHM_DH_PUBLIC: material = std::make_unique<TElDHKeyMaterial>(FCryptoProviderManager, FCryptoProvider); break;
    case SB_CERT_ALGORITHM_GOST_R3410_1994: material = std::make_unique<TElGOST94KeyMaterial>(FCryptoProviderManager, FCryptoProvider); break;
    default: material = std::make_unique<TElGOST2001KeyMaterial>(FCryptoProvider); break;
  }
  try {
    // The parameters come first, since a public value has a meaning only within its curve or
    // group. FKeyMaterial takes the object only after both loads succeeded, so it never holds a
    // half-loaded key.
    material->LoadParameters(GetPublicKeyAlgorithmIdentifier());
    material->LoadPublic(bits.data(), static_cast<int32_t>(bits.size()));
    FKeyMaterial = std::move(material);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    FKeyMaterial.reset();
  }
}

// Modulus and exponent were already stored by SetupKeyMaterial, so a failure here costs only the
// key object and not the load.
void TElX509Certificate::BindRSAKeyMaterial(const ByteArray& bits) {
  try {
    auto material = std::make_unique<TElRSAKeyMaterial>(FCryptoProviderManager, FCryptoProvider);
    material->SetRawPublicKey(true);
    material->LoadParameters(GetPublicKeyAlgorithmIdentifier());
    material->LoadPublic(bits.data(), static_cast<int32_t>(bits.size()));
    FKeyMaterial = std::move(material);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    FKeyMaterial.reset();
  }
}

// --- copying and comparing ---

void TElX509Certificate::Clone(TElX509Certificate* dest, bool copyPrivateKey) const {
  // With nothing loaded here, the target is left as it was and not cleared.
  if (FAllSize == 0 || !dest || dest == this) return;
  dest->LoadFromBuffer(GetCertificateBinary());
  dest->FStorageName = FStorageName;
  dest->FChain = FChain;
  // The copy's key is this certificate's, never one its own load bound to another provider:
  // without key material here the copy has none either, and no origin (BelongsTo 0).
  dest->FKeyMaterial.reset();
  if (!FKeyMaterial) return;
  // The copy shares the way to the private key (token or store key) through a key clone.
  std::unique_ptr<TElKeyMaterial> clone = FKeyMaterial->Clone();
  // The target takes the pointer first and the clone lets go of it only if the cast succeeded; an
  // object of another type stays with the clone and is freed by it.
  dest->FKeyMaterial.reset(dynamic_cast<TElPublicKeyMaterial*>(clone.get()));
  if (dest->FKeyMaterial) clone.release();
  // Without this the copy would carry the private key even though the caller asked for the public
  // part alone.
  if (dest->FKeyMaterial && !copyPrivateKey) dest->FKeyMaterial->ClearSecret();
  dest->FBelongsTo = copyPrivateKey ? FBelongsTo : 0;
}

void TElX509Certificate::Clone(TElX509Certificate* dest, TElCustomCryptoProvider* cryptoProvider) const {
  if (FAllSize == 0 || !dest || dest == this) return;
  // The provider must be set before the load, because the load creates the key material with it.
  // The copy's key comes from the encoded public key alone, so no private key is handed over.
  dest->FCryptoProvider = cryptoProvider;
  dest->LoadFromBuffer(GetCertificateBinary());
  dest->FStorageName = FStorageName;
}

// Compares cheap fields before it hashes both encodings. The digest covers the signature too, so
// this is stricter than SameCertificate.
bool TElX509Certificate::Equals(const TElX509Certificate& other) const {
  if (FAllSize != other.FAllSize) return false;
  if (GetSerialNumber() != other.GetSerialNumber()) return false;
  if (GetValidFrom() != other.GetValidFrom() || GetValidTo() != other.GetValidTo()) return false;
  if (!DigestEquals(GetHashSHA1(), other.GetHashSHA1())) return false;
  return CompareRDN(FIssuerRDN, other.FIssuerRDN) && CompareRDN(FSubjectRDN, other.FSubjectRDN);
}

// Compares the TBS octets only, so two certificates that differ just in their signature value
// count as the same. An object with nothing loaded equals none, not even another empty one. The
// size check also makes sure that the comparison cannot run past the other range.
bool TElX509Certificate::SameCertificate(const TElX509Certificate& other) const {
  if (FAllSize == 0 || other.FAllSize == 0 || FCertificateSize != other.FCertificateSize) return false;
  ByteSpan mine = GetCertificateBinary().subspan(static_cast<size_t>(FCertificateOffset),
                                                 static_cast<size_t>(FCertificateSize));
  ByteSpan theirs = other.GetCertificateBinary().subspan(static_cast<size_t>(other.FCertificateOffset),
                                                         static_cast<size_t>(other.FCertificateSize));
  return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}

bool TElX509Certificate::SerialNumberCorresponds(const ByteArray& serial) const {
  return SameInteger(serial, GetSerialNumber());
}

// --- digests ---

TMessageDigest128 TElX509Certificate::GetHashMD5() const { return HashMD5(GetCertificateBinary()); }
TMessageDigest160 TElX509Certificate::GetHashSHA1() const { return HashSHA1(GetCertificateBinary()); }
TMessageDigest256 TElX509Certificate::GetHashSHA256() const { return HashSHA256(GetCertificateBinary()); }

// Hashes FAllSize octets and not the whole FPData, which can be longer.
ByteArray TElX509Certificate::GetCertificateHash(int32_t alg) const {
  return TElHashFunction::Hash(alg, FPData.data(), FAllSize);
}

namespace {
// The key bytes the key digests cover: the RSA modulus without leading zero octets, or the
// whole BIT STRING content for any other key.
ByteArray KeyHashInput(int32_t algorithm, const TElX509PublicKeyParts& key, const ByteArray& rawData) {
  if (algorithm == 0) return key.Modulus;
  // The unused-bits octet in front is part of FRawData and therefore part of the digest.
  return rawData;
}
}  // namespace

TMessageDigest160 TElX509Certificate::GetKeyHashSHA1() const {
  return HashSHA1(KeyHashInput(GetPublicKeyAlgorithm(), FPublicKey, FtbsCertificate.FSubjectPublicKeyInfo.FRawData));
}

TMessageDigest256 TElX509Certificate::GetKeyHashSHA256() const {
  return HashSHA256(
      KeyHashInput(GetPublicKeyAlgorithm(), FPublicKey, FtbsCertificate.FSubjectPublicKeyInfo.FRawData));
}

// Covers the whole SubjectPublicKeyInfo, algorithm included, while GetKeyHashSHA1 covers the key
// bytes only.
TMessageDigest160 TElX509Certificate::GetZIPCertIdentifier() const {
  ByteArray d = TElHashFunction::Hash(SB_ALGORITHM_DGST_SHA1, FtbsCertificate.FSubjectPublicKeyInfo.FFullData.data(),
                                      static_cast<int32_t>(FtbsCertificate.FSubjectPublicKeyInfo.FFullData.size()));
  TMessageDigest160 out{};
  std::copy_n(d.begin(), std::min(d.size(), sizeof(out)), reinterpret_cast<uint8_t*>(&out));
  return out;
}

// --- accessors ---

bool TElX509Certificate::SaveToBuffer(uint8_t* buffer, int32_t& size) const {
  // A null or short buffer makes the call a size query: with room for 100 octets and a certificate
  // of 900, size becomes 900 and nothing is written.
  if (size < FAllSize || !buffer) {
    size = FAllSize;
    return false;
  }
  std::copy_n(FPData.begin(), FAllSize, buffer);
  size = FAllSize;
  return true;
}

void TElX509Certificate::SaveToStream(std::ostream& stream) const {
  stream.write(reinterpret_cast<const char*>(FPData.data()), FAllSize);
}

// Sets size to the needed length whether or not the blob fits, so the return value alone tells if
// the buffer was filled.
bool TElX509Certificate::GetPublicKeyBlob(uint8_t* buffer, int32_t& size) const {
  const int32_t needed = static_cast<int32_t>(FPublicKeyBlob.size());
  const bool fits = buffer && size >= needed;
  if (fits) std::copy(FPublicKeyBlob.begin(), FPublicKeyBlob.end(), buffer);
  size = needed;
  return fits;
}

// False has two meanings: for a certificate without an RSA key both sizes stay as they were, and
// for buffers that are null or too small both are set to the needed lengths.
bool TElX509Certificate::GetRSAParams(uint8_t* modulus, int32_t& modulusSize, int32_t& publicKeySize,
                                      uint8_t* publicKey) const {
  const int32_t alg = GetPublicKeyAlgorithm();
  if (!FPublicKey.Present || (alg != SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION && alg != SB_CERT_ALGORITHM_ID_RSAPSS &&
                              alg != SB_CERT_ALGORITHM_ID_RSAOAEP))
    return false;
  const int32_t m = static_cast<int32_t>(FPublicKey.Modulus.size());
  const int32_t e = static_cast<int32_t>(FPublicKey.Exponent.size());
  if (!modulus || !publicKey || modulusSize < m || publicKeySize < e) {
    modulusSize = m;
    publicKeySize = e;
    return false;
  }
  std::copy(FPublicKey.Modulus.begin(), FPublicKey.Modulus.end(), modulus);
  std::copy(FPublicKey.Exponent.begin(), FPublicKey.Exponent.end(), publicKey);
  modulusSize = m;
  publicKeySize = e;
  return true;
}

// Judges by the key algorithm alone, without the key usage extension. RSA-PSS is left out because
// it is a signature scheme.
bool TElX509Certificate::GetCanEncrypt() const {
  const int32_t a = GetPublicKeyAlgorithm();
  return a == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION || a == SB_CERT_ALGORITHM_ID_RSAOAEP;
}

// RSA-OAEP is missing here because it only encrypts.
bool TElX509Certificate::GetCanSign() const {
  const int32_t a = GetPublicKeyAlgorithm();
  return a == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION || a == SB_CERT_ALGORITHM_ID_DSA ||
         a == SB_CERT_ALGORITHM_ID_RSAPSS || a == SB_CERT_ALGORITHM_EC;
}

// The stored bit count is the fallback for an RSA key whose key material could not be bound.
int32_t TElX509Certificate::GetPublicKeySize() const {
  if (FKeyMaterial) return FKeyMaterial->GetBits();
  return FPublicKey.Present ? FPublicKey.Bits : 0;
}

bool TElX509Certificate::GetPrivateKeyExists() const { return FKeyMaterial && FKeyMaterial->GetIsSecretKey(); }

bool TElX509Certificate::GetPrivateKeyExtractable() const { return FKeyMaterial && FKeyMaterial->GetExportable(); }

// GetPrivateKeyExists also covers the null check, so it has to stand first.
bool TElX509Certificate::IsKeyValid() const { return GetPrivateKeyExists() && FKeyMaterial->GetValid(); }

void* TElX509Certificate::GetCertHandle() const { return FKeyMaterial ? FKeyMaterial->GetCertHandle() : nullptr; }

void TElX509Certificate::SetCertHandle(void* context) {
  if (FKeyMaterial) FKeyMaterial->SetCertHandle(context);
}

bool TElX509Certificate::SaveKeyToBuffer(uint8_t* buffer, int32_t& size) const {
  if (!FKeyMaterial) return false;
  try {
    FKeyMaterial->SetStoreFormat(TSBKeyStoreFormat::ksfRaw);
    int32_t needed = 0;
    // The call with a null buffer asks for the length only. A length of 0 means there is nothing
    // to save, and the method then returns false with size 0.
    FKeyMaterial->SaveSecret(nullptr, needed);
    if (!buffer || size < needed || needed == 0) {
      size = needed;
      return false;
    }
    size = needed;
    FKeyMaterial->SaveSecret(buffer, size);
    return true;
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return false;
  }
}

bool TElX509Certificate::SaveKeyToStream(std::ostream& stream) const {
  ByteArray key;
  if (!QuerySized([&](uint8_t* buffer, int32_t& size) { return SaveKeyToBuffer(buffer, size); }, key) || key.empty())
    return false;
  stream.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  std::fill(key.begin(), key.end(), 0);
  return true;
}

// An empty stream returns before LoadKeyFromBuffer and so keeps the present private key, whereas
// LoadKeyFromBuffer with size 0 removes it.
void TElX509Certificate::LoadKeyFromStream(std::istream& stream, int32_t count) {
  ByteArray data = ReadStreamBytes(stream, count);
  if (data.empty()) return;
  LoadKeyFromBuffer(data.data(), static_cast<int32_t>(data.size()));
  std::fill(data.begin(), data.end(), 0);
}

// Needs the key material that the certificate's own load created; without it the call does
// nothing. The old private key is dropped first, so null or empty input serves to remove it, and a
// failed decode leaves none behind.
void TElX509Certificate::LoadKeyFromBuffer(const void* buffer, int32_t size) {
  if (!FKeyMaterial) return;
  FKeyMaterial->ClearSecret();
  if (size <= 0 || !buffer) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  ByteArray decoded(bytes, bytes + size);
  const bool unicode = IsBase64UnicodeSequence(bytes, static_cast<size_t>(size));
  if (unicode || IsBase64Sequence(bytes, static_cast<size_t>(size))) {
    int32_t outSize = size;
    int32_t rc = unicode ? Base64UnicodeDecode(bytes, size, decoded.data(), outSize)
                         : Base64Decode(bytes, size, decoded.data(), outSize, false);
    if (rc != BASE64_DECODE_OK) throw EElCertificateError(SB_X509_ERROR_INVALID_DATA, SInvalidCertificateData);
    // The vector was sized for the encoded text; cutting it to the decoded length keeps leftover
    // characters out of the key that is loaded.
    decoded.resize(static_cast<size_t>(outSize));
  }
  FKeyMaterial->LoadSecret(decoded.data(), static_cast<int32_t>(decoded.size()));
}

}  // namespace selvaro
