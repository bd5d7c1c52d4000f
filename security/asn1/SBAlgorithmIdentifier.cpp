/*
 * Converts algorithm identifiers, an OID with optional parameters, between DER and typed objects.
 * NewForOID picks the class that claims an OID; the factories then fill the object through
 * LoadFromTag, or through SetAlgorithmOID when there is only an OID. Loading checks the shape,
 * then the OID against the family's CheckAlgorithmOID, and leaves the second field to
 * LoadParameters; saving mirrors this through SaveToTag and SaveParameters. The OID and the
 * algorithm number describe the same thing and are set together, so change them through
 * SetAlgorithmOID, SetAlgorithm or Assign.
 */
#include "security/asn1/SBAlgorithmIdentifier.h"

#include <algorithm>
#include <initializer_list>
#include <typeinfo>

#include "security/base/SBConstants.h"

namespace selvaro {

namespace {

// Being noreturn, it ends the path at a failed check, so the code after it may rely on what was
// tested.
[[noreturn]] void Raise(const char* message) { throw EElAlgorithmIdentifierError(message); }

bool InSet(const ByteArray& oid, std::initializer_list<SBConstArray> set) {
  return std::any_of(set.begin(), set.end(), [&](const SBConstArray& c) { return c == ByteSpan(oid); });
}

// Covers key OIDs and signature OIDs with a hash. PSS and OAEP are left out because they have
// classes of their own, and the bare MD5 OID because NewForOID takes it for parsed input only.
bool IsRSASignatureOrKey(const ByteArray& oid) {
  return InSet(oid, {SB_OID_RSAENCRYPTION, SB_OID_EA_RSA, SB_OID_MD2_RSAENCRYPTION, SB_OID_MD5_RSAENCRYPTION,
                     SB_OID_SHA1_RSAENCRYPTION, SB_OID_SHA1_RSAENCRYPTION2, SB_OID_SHA224_RSAENCRYPTION,
                     SB_OID_SHA256_RSAENCRYPTION, SB_OID_SHA384_RSAENCRYPTION, SB_OID_SHA512_RSAENCRYPTION,
                     SB_OID_SHA3_224_RSAENCRYPTION, SB_OID_SHA3_256_RSAENCRYPTION, SB_OID_SHA3_384_RSAENCRYPTION,
                     SB_OID_SHA3_512_RSAENCRYPTION, SB_OID_BLAKE2S_128_RSAENCRYPTION, SB_OID_BLAKE2S_160_RSAENCRYPTION,
                     SB_OID_BLAKE2S_224_RSAENCRYPTION, SB_OID_BLAKE2S_256_RSAENCRYPTION,
                     SB_OID_BLAKE2B_160_RSAENCRYPTION, SB_OID_BLAKE2B_256_RSAENCRYPTION,
                     SB_OID_BLAKE2B_384_RSAENCRYPTION, SB_OID_BLAKE2B_512_RSAENCRYPTION,
                     SB_OID_RIPEMD160_RSAENCRYPTION});
}

bool IsDSA(const ByteArray& oid) {
  return InSet(oid, {SB_OID_DSA, SB_OID_DSA_SHA1, SB_OID_DSA_ALT, SB_OID_DSA_SHA1_ALT, SB_OID_DSA_SHA224,
                     SB_OID_DSA_SHA256, SB_OID_DSA_SHA3_224, SB_OID_DSA_SHA3_256, SB_OID_DSA_BLAKE2S_224,
                     SB_OID_DSA_BLAKE2S_256});
}

// The EC key OID is not in this list; it belongs to TElECAlgorithmIdentifier.
bool IsECDSA(const ByteArray& oid) {
  return InSet(oid, {SB_OID_ECDSA_SHA1, SB_OID_ECDSA_RECOMMENDED, SB_OID_ECDSA_SHA224, SB_OID_ECDSA_SHA256,
                     SB_OID_ECDSA_SHA384, SB_OID_ECDSA_SHA512, SB_OID_ECDSA_SHA3_224, SB_OID_ECDSA_SHA3_256,
                     SB_OID_ECDSA_SHA3_384, SB_OID_ECDSA_SHA3_512, SB_OID_ECDSA_BLAKE2S_128, SB_OID_ECDSA_BLAKE2S_160,
                     SB_OID_ECDSA_BLAKE2S_224, SB_OID_ECDSA_BLAKE2S_256, SB_OID_ECDSA_BLAKE2B_160,
                     SB_OID_ECDSA_BLAKE2B_256, SB_OID_ECDSA_BLAKE2B_384, SB_OID_ECDSA_BLAKE2B_512,
                     SB_OID_ECDSA_SPECIFIED});
}

// Kept apart from IsECDSA so that NewForOID can leave these out for parsed identifiers.
bool IsPlainECDSA(const ByteArray& oid) {
  return InSet(oid, {SB_OID_ECDSA_PLAIN_SHA1, SB_OID_ECDSA_PLAIN_SHA224, SB_OID_ECDSA_PLAIN_SHA256,
                     SB_OID_ECDSA_PLAIN_SHA384, SB_OID_ECDSA_PLAIN_SHA512});
}

// The hash of an RSA signature identifier, by certificate algorithm id.
struct IdHash {
  int32_t id;
  int32_t hash;
};
// Searched both ways, from id to hash in SetAlgorithmOID and from hash to id in SetHashAlgorithm.
// Ids and hashes must each stay unique, or the two directions would disagree.
constexpr IdHash kRSAHashes[] = {{1, 0x7103},  {2, 0x7102},  {3, 0x7101},  {7, 0x7107},  {8, 0x7104},
                                 {9, 0x7105},  {10, 0x7106}, {13, 0x7109}, {48, 0x710F}, {49, 0x7112},
                                 {50, 0x7110}, {51, 0x7111}, {62, 0x7113}, {63, 0x7114}, {64, 0x7115},
                                 {65, 0x7116}, {66, 0x7117}, {67, 0x7118}, {68, 0x7119}, {69, 0x711A}};

// Makes an object of the family that claims `oid`, or null. `fromTag` is the factory set of
// parsed identifiers, which has the MD5 hash identifier among the RSA ones and no plain ECDSA.
std::unique_ptr<TElAlgorithmIdentifier> NewForOID(const ByteArray& oid, bool fromTag) {
  if (IsRSASignatureOrKey(oid) || (fromTag && SB_OID_MD5 == ByteSpan(oid)))
    return std::make_unique<TElRSAAlgorithmIdentifier>();
  if (SB_OID_RSAPSS == ByteSpan(oid)) return std::make_unique<TElRSAPSSAlgorithmIdentifier>();
  if (SB_OID_RSAOAEP == ByteSpan(oid)) return std::make_unique<TElRSAOAEPAlgorithmIdentifier>();
  if (IsDSA(oid)) return std::make_unique<TElDSAAlgorithmIdentifier>();
  if (SB_OID_DH == ByteSpan(oid)) return std::make_unique<TElDHAlgorithmIdentifier>();
  if (SB_OID_EC_KEY == ByteSpan(oid)) return std::make_unique<TElECAlgorithmIdentifier>();
  if (IsECDSA(oid) || (!fromTag && IsPlainECDSA(oid))) return std::make_unique<TElECDSAAlgorithmIdentifier>();
  if (InSet(oid, {SB_OID_GOST_R3410_1994, SB_OID_GOST_R3410_2001}))
    return std::make_unique<TElGOST3410AlgorithmIdentifier>();
  if (InSet(oid, {SB_OID_GOST_R3411_WITH_GOST3410_1994, SB_OID_GOST_R3411_WITH_GOST3410_2001}))
    return std::make_unique<TElGOST3411WithGOST3410AlgorithmIdentifier>();
  // Null means that no family claims the OID; both callers turn it into an error.
  return nullptr;
}

// Accepts one or two fields, the first a primitive OBJECT. The count is tested first, so field 0
// exists when it is examined, and the primitive check justifies the cast. The returned field still
// belongs to `tag`.
const TElASN1SimpleTag* CheckShape(const TElASN1ConstrainedTag& tag) {
  if (tag.GetCount() < 1 || tag.GetCount() > 2 || !tag.GetField(0)->CheckType(0x06, false))
    Raise(SInvalidAlgorithmIdentifier);
  return static_cast<const TElASN1SimpleTag*>(tag.GetField(0));
}

}  // namespace

// ---- factory ----

std::unique_ptr<TElAlgorithmIdentifier> TElAlgorithmIdentifier::CreateFromTag(const TElASN1ConstrainedTag& tag) {
  // The OID is read here only to choose the class; LoadFromTag checks the shape again and reads
  // everything into the new object.
  ByteArray oid = CheckShape(tag)->GetContent();
  auto result = NewForOID(oid, true);
  if (!result) Raise(SUnknownAlgorithmIdentifier);
  result->LoadFromTag(tag);
  return result;
}

std::unique_ptr<TElAlgorithmIdentifier> TElAlgorithmIdentifier::CreateFromBuffer(ByteSpan buffer) {
  TElASN1ConstrainedTag tree;
  // Exactly one top-level element is allowed, and it must be constructed.
  if (!tree.LoadFromBuffer(buffer) || tree.GetCount() != 1 || !tree.GetField(0)->GetConstrained())
    Raise(SInvalidAlgorithmIdentifier);
  // The tree is destroyed on return, so an identifier must copy what it needs from it, as is done
  // with the OID and the kept parameters.
  return CreateFromTag(static_cast<const TElASN1ConstrainedTag&>(*tree.GetField(0)));
}

// No parameters are read here, since an OID alone carries none.
std::unique_ptr<TElAlgorithmIdentifier> TElAlgorithmIdentifier::CreateByAlgorithmOID(const ByteArray& oid) {
  auto result = NewForOID(oid, false);
  if (!result) Raise(SUnknownAlgorithmIdentifier);
  result->SetAlgorithmOID(oid);
  return result;
}

std::unique_ptr<TElAlgorithmIdentifier> TElAlgorithmIdentifier::CreateByAlgorithm(int32_t algorithm) {
  ByteArray oid = GetOIDByPKAlgorithm(algorithm);
  // Key algorithms are looked up first, signature algorithms only when that gives nothing. A
  // number found in neither goes on as an empty OID.
  if (oid.empty()) oid = GetOIDBySigAlgorithm(algorithm);
  return CreateByAlgorithmOID(oid);
}

// ---- base ----

bool TElAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray&) const { return false; }

void TElAlgorithmIdentifier::SetAlgorithmOID(const ByteArray& value) {
  // An OID the family does not claim is ignored without an error, and the old OID and number stay.
  // Callers that need an error must check first, as LoadFromTag does.
  if (!CheckAlgorithmOID(value)) return;
  FAlgorithmOID = value;
  // The number follows from the OID: the key table is asked first, the signature table only if the
  // key table does not know it.
  FAlgorithm = GetPKAlgorithmByOID(value);
  if (FAlgorithm == SB_ALGORITHM_UNKNOWN) FAlgorithm = GetSigAlgorithmByOID(value);
}

void TElAlgorithmIdentifier::SetAlgorithm(int32_t value) {
  ByteArray oid = GetOIDByPKAlgorithm(value);
  if (oid.empty()) oid = GetOIDBySigAlgorithm(value);
  // Going through the OID keeps both fields in step and applies the family check to numbers as
  // well.
  SetAlgorithmOID(oid);
}

void TElAlgorithmIdentifier::Assign(const TElAlgorithmIdentifier* source) {
  if (source == nullptr) Raise(SInvalidAlgorithmIdentifier);
  // Copied directly, with no family check; the overrides that have more state to copy test the
  // source's class themselves.
  FAlgorithmOID = source->FAlgorithmOID;
  FAlgorithm = source->FAlgorithm;
}

std::unique_ptr<TElAlgorithmIdentifier> TElAlgorithmIdentifier::Clone() const {
  auto result = CreateByAlgorithmOID(FAlgorithmOID);
  // The OID alone settles only the class and the number; Assign brings over the rest, such as kept
  // parameters.
  result->Assign(this);
  return result;
}

bool TElAlgorithmIdentifier::Equals(const TElAlgorithmIdentifier& algorithm) const {
  TElASN1ConstrainedTag a, b;
  SaveToTag(a);
  algorithm.SaveToTag(b);
  // Comparing encodings makes both the OID and the parameters count, without each family needing
  // its own comparison.
  return ASN1SaveToByteArray(a) == ASN1SaveToByteArray(b);
}

bool TElAlgorithmIdentifier::IsAlgorithmSupported(int32_t algorithm) const {
  ByteArray oid = GetOIDByAlgorithm(algorithm);
  if (oid.empty()) oid = GetOIDBySigAlgorithm(algorithm);
  // Only asks whether this family claims the algorithm; the object itself is not changed.
  return CheckAlgorithmOID(oid);
}

void TElAlgorithmIdentifier::LoadParameters(const TElASN1ConstrainedTag& tag) {
  // The base rule is strict: the parameters must be present and must be NULL, which is also what
  // the base SaveParameters writes. Families with optional or structured parameters override both
  // sides or relax the reading.
  if (tag.GetCount() != 2 || !tag.GetField(1)->CheckType(0x05, false)) Raise(SInvalidAlgorithmIdentifierParameters);
}

void TElAlgorithmIdentifier::SaveParameters(TElASN1ConstrainedTag& tag) const { tag.AddSimpleField(0x05, {}); }

void TElAlgorithmIdentifier::LoadFromTag(const TElASN1ConstrainedTag& tag) {
  ByteArray oid = CheckShape(tag)->GetContent();
  // Tested before the set, because SetAlgorithmOID would drop a foreign OID silently and leave the
  // object describing its former algorithm.
  if (!CheckAlgorithmOID(oid)) Raise(SUnknownAlgorithmIdentifier);
  SetAlgorithmOID(oid);
  LoadParameters(tag);
}

void TElAlgorithmIdentifier::SaveToTag(TElASN1ConstrainedTag& tag) const {
  // Old children are dropped first, so a tag can be reused. The OID must then be added before the
  // parameters, as CheckShape expects it in field 0.
  tag.Clear();
  tag.SetTagId(0x30);
  tag.AddSimpleField(0x06, FAlgorithmOID);
  SaveParameters(tag);
}

void TElAlgorithmIdentifier::LoadFromBuffer(ByteSpan buffer) {
  TElASN1ConstrainedTag tree;
  // Looser than CreateFromBuffer: elements after the first are ignored.
  if (!tree.LoadFromBuffer(buffer) || tree.GetCount() < 1 || !tree.GetField(0)->GetConstrained())
    Raise(SInvalidAlgorithmIdentifier);
  LoadFromTag(static_cast<const TElASN1ConstrainedTag&>(*tree.GetField(0)));
}

bool TElAlgorithmIdentifier::SaveToBuffer(uint8_t* buffer, size_t& size) const {
  TElASN1ConstrainedTag tag;
  SaveToTag(tag);
  // Follows the two-call size protocol of the tag; the tree is built anew on each call.
  return tag.SaveToBuffer(buffer, size);
}

ByteArray TElAlgorithmIdentifier::WriteParameters() const {
  TElASN1ConstrainedTag tag;
  SaveToTag(tag);
  // Field 1 exists only if SaveParameters added one, so a family without parameters gives an empty
  // array. Otherwise the result is the encoded parameter element without the enclosing sequence.
  return tag.GetCount() < 2 ? ByteArray{} : ASN1SaveToByteArray(*tag.GetField(1));
}

// ---- RSA ----

TElRSAAlgorithmIdentifier::TElRSAAlgorithmIdentifier() { SetAlgorithmOID(SB_OID_RSAENCRYPTION.ToArray()); }

bool TElRSAAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const {
  // The bare MD5 OID must be accepted here too, because NewForOID hands parsed ones to this class
  // and LoadFromTag checks them again.
  return IsRSASignatureOrKey(oid) || SB_OID_MD5 == ByteSpan(oid);
}

void TElRSAAlgorithmIdentifier::SetAlgorithmOID(const ByteArray& value) {
  TElAlgorithmIdentifier::SetAlgorithmOID(value);
  // Reset first, so an algorithm missing from the table leaves the hash unknown rather than stale.
  // Id 9, for example, gives 0x7105. If the base refused the OID, FAlgorithm is unchanged and the
  // lookup runs on the algorithm still set.
  FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
  for (const auto& entry : kRSAHashes)
    if (entry.id == FAlgorithm) FHashAlgorithm = entry.hash;
}

void TElRSAAlgorithmIdentifier::SetHashAlgorithm(int32_t value) {
  for (const auto& entry : kRSAHashes) {
    if (entry.hash == value) {
      FHashAlgorithm = value;
      // Choosing a hash switches the whole algorithm, OID included: 0x7104 selects id 8.
      SetAlgorithm(entry.id);
      return;
    }
  }
  FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
  SetAlgorithm(0);
}

void TElRSAAlgorithmIdentifier::Assign(const TElAlgorithmIdentifier* source) {
  TElAlgorithmIdentifier::Assign(source);
  auto* rsa = dynamic_cast<const TElRSAAlgorithmIdentifier*>(source);
  if (rsa == nullptr) Raise(SInvalidAlgorithmIdentifier);
  FHashAlgorithm = rsa->FHashAlgorithm;
}

void TElRSAAlgorithmIdentifier::LoadParameters(const TElASN1ConstrainedTag& tag) {
  // The parameters may be absent, NULL or a primitive INTEGER. Only the type is checked; the value
  // is not stored.
  if (tag.GetCount() == 1) return;
  const TElASN1CustomTag* params = tag.GetField(1);
  if (!params->CheckType(0x05, false) && !params->CheckType(0x02, false)) Raise(SInvalidAlgorithmIdentifierParameters);
}

// ---- families kept as read ----

void TElParametrizedAlgorithmIdentifier::Assign(const TElAlgorithmIdentifier* source) {
  TElAlgorithmIdentifier::Assign(source);
  // The classes must match exactly: PSS cannot take over from OAEP although both keep parameters
  // this way. That test also makes the static_cast below valid.
  if (source == nullptr || typeid(*source) != typeid(*this)) Raise(SInvalidAlgorithmIdentifier);
  FParameters = static_cast<const TElParametrizedAlgorithmIdentifier*>(source)->FParameters;
}

void TElParametrizedAlgorithmIdentifier::LoadParameters(const TElASN1ConstrainedTag& tag) {
  // Cleared before the early return, so parameters from an earlier load do not survive when the
  // new identifier has none.
  FParameters.clear();
  if (tag.GetCount() == 1) return;
  const TElASN1CustomTag* params = tag.GetField(1);
  if (!AcceptsParameters(params->GetTagId())) Raise(SInvalidAlgorithmIdentifierParameters);
  // Keeps the complete element, header included, without interpreting it. SaveParameters depends
  // on that header being there.
  FParameters = ASN1SaveToByteArray(*params);
}

void TElParametrizedAlgorithmIdentifier::SaveParameters(TElASN1ConstrainedTag& tag) const {
  if (FParameters.empty()) return;
  // The kept octets already begin with their own header, so the wrapping field must not write one.
  // Parameters 05 00 go out as just those two octets; the 0x00 tag id is a placeholder that does
  // not appear in the output.
  tag.GetField(tag.AddSimpleField(0x00, FParameters))->SetWriteHeader(false);
}

// A virtual call made in a constructor reaches the version of the class being built, so the OID is
// accepted only because this class defines CheckAlgorithmOID itself.
TElRSAPSSAlgorithmIdentifier::TElRSAPSSAlgorithmIdentifier() { SetAlgorithmOID(SB_OID_RSAPSS.ToArray()); }
bool TElRSAPSSAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const { return SB_OID_RSAPSS == ByteSpan(oid); }

TElRSAOAEPAlgorithmIdentifier::TElRSAOAEPAlgorithmIdentifier() { SetAlgorithmOID(SB_OID_RSAOAEP.ToArray()); }
bool TElRSAOAEPAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const { return SB_OID_RSAOAEP == ByteSpan(oid); }

// Must accept every OID for which NewForOID creates this class, or LoadFromTag would reject what
// the factory has just chosen. The same holds for the checks below.
bool TElDSAAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const { return IsDSA(oid); }
bool TElDHAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const { return SB_OID_DH == ByteSpan(oid); }
bool TElECAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const { return SB_OID_EC_KEY == ByteSpan(oid); }
bool TElECDSAAlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const {
  // Wider than the factory's choice for parsed input: an object of this class can load a plain
  // ECDSA identifier through LoadFromTag, while CreateFromTag does not pick the class for one.
  return IsECDSA(oid) || IsPlainECDSA(oid);
}
bool TElGOST3410AlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const {
  // This pair is repeated in NewForOID, so a new OID has to be added in both places.
  return InSet(oid, {SB_OID_GOST_R3410_1994, SB_OID_GOST_R3410_2001});
}
bool TElGOST3411WithGOST3410AlgorithmIdentifier::CheckAlgorithmOID(const ByteArray& oid) const {
  return InSet(oid, {SB_OID_GOST_R3411_WITH_GOST3410_1994, SB_OID_GOST_R3411_WITH_GOST3410_2001});
}

}  // namespace selvaro
