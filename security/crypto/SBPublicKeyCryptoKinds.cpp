/*
 * Lets six public-key families be picked by algorithm and given keys, while none of them computes
 * anything. A family's constructor passes its key code and its own static support test to the
 * shared base constructor, which refuses a foreign algorithm or OID before it stores the
 * identifier and the matching hash. OIDs are first turned into algorithm codes, so the numeric
 * test of each family decides for both forms. The key code kept in FKind is later what a key
 * material must match.
 */
#include "security/crypto/SBPublicKeyCryptoKinds.h"

#include <string>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyMaterials.h"

namespace selvaro {

namespace {

// Plain ECDSA (BSI TR-03111) signature ids: 27 to 32, 56 to 59 and 78 to 85, which the
// normalisation leaves as they are.
bool IsPlainECDSA(int32_t alg) { return (alg >= 27 && alg <= 32) || (alg >= 56 && alg <= 59) || (alg >= 78 && alg <= 85); }

// An OID's algorithm as the general lookup sees it, else as a key algorithm.
int32_t AlgorithmOf(const ByteArray& oid) {
  const int32_t alg = GetAlgorithmByOID(oid, false);
  return alg != SB_ALGORITHM_UNKNOWN ? alg : GetPKAlgorithmByOID(oid);
}

// Asks the key lookup first, the reverse of AlgorithmOf; the general lookup only fills in when the
// key lookup has no OID for the code.
ByteArray OIDOf(int32_t alg) {
  ByteArray oid = GetOIDByPKAlgorithm(alg);
  if (oid.empty()) oid = GetOIDByAlgorithm(alg);
  return oid;
}

}  // namespace

// The support test comes in as a function pointer because a virtual call made from a base
// constructor would not reach the family's override. When the test fails, the throw leaves no
// object behind.
TElPublicValueKindCrypto::TElPublicValueKindCrypto(int32_t kind, int32_t alg, bool (*supports)(int32_t),
                                                   TElCustomCryptoProviderManager* manager,
                                                   TElCustomCryptoProvider* prov)
    : TElPublicKeyCrypto(manager, prov), FKind(kind) {
  if (!supports(alg)) throw EElPublicKeyCryptoError(FormatErrorMessage("Unsupported algorithm: %d", {alg}));
  FOID = OIDOf(alg);
  FHashAlg = GetHashAlgorithmBySigAlgorithm(alg);
}

// Keeps the caller's OID bytes as they are instead of looking them up again; only the hash goes
// through the algorithm code.
TElPublicValueKindCrypto::TElPublicValueKindCrypto(int32_t kind, const ByteArray& oid,
                                                   bool (*supports)(const ByteArray&),
                                                   TElCustomCryptoProviderManager* manager,
                                                   TElCustomCryptoProvider* prov)
    : TElPublicKeyCrypto(manager, prov), FKind(kind) {
  if (!supports(oid)) {
    const ByteArray dotted = StrToUTF8(OIDToStr(oid));
    throw EElPublicKeyCryptoError("Unsupported algorithm: " + std::string(dotted.begin(), dotted.end()));
  }
  FOID = oid;
  FHashAlg = GetHashAlgorithmBySigAlgorithm(AlgorithmOf(oid));
}

TElPublicValueKindCrypto::~TElPublicValueKindCrypto() = default;

// Ignored without an error while an asynchronous operation runs. Null clears the key. The class
// and the kind code are both tested before the assignment, so after "Bad key material" the former
// key is still set.
void TElPublicValueKindCrypto::SetKeyMaterial(TElPublicKeyMaterial* value) {
  if (FBusy) return;
  if (value != nullptr) {
    auto* material = dynamic_cast<TElPublicValueKeyMaterial*>(value);
    if (material == nullptr || material->KindAlgorithm() != FKind) throw EElPublicKeyCryptoError("Bad key material");
  }
  FKeyMaterial = value;
}

// ---- The families ----------------------------------------------------------------------------------

#define SELVARO_PUBLIC_VALUE_KIND_CTORS(Class, Kind, Name, Description)                                        \
  Class::Class(int32_t alg, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)           \
      : TElPublicValueKindCrypto(Kind, alg, &Class::SupportsAlgorithm, manager, prov) {}                      \
  Class::Class(const ByteArray& oid, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)  \
      : TElPublicValueKindCrypto(Kind, oid, &Class::SupportsAlgorithm, manager, prov) {}                      \
  Class::Class(TElCustomCryptoProvider* prov) : Class(Kind, nullptr, prov) {}                                  \
  Class::Class(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)                        \
      : Class(Kind, manager, prov) {}                                                                          \
  UString Class::GetName() { return Name; }                                                                    \
  UString Class::GetDescription() { return Description; }                                                      \
  bool Class::SupportsAlgorithm(const ByteArray& oid) { return !oid.empty() && SupportsAlgorithm(AlgorithmOf(oid)); }

// The two constructors without an algorithm pass the family's own key code as the algorithm, so
// SupportsAlgorithm must accept that code or a default-constructed object would throw. The OID
// test turns down an empty OID before any lookup.
SELVARO_PUBLIC_VALUE_KIND_CTORS(TElDSAPublicKeyCrypto, SB_ALGORITHM_PK_DSA, u"DSA",
                                u"DSA keys and signature identifiers; no DSA computation in this build")
bool TElDSAPublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  // Normalising brings the family's signature ids to its one key code, so a single comparison
  // covers them all.
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_DSA;
}

SELVARO_PUBLIC_VALUE_KIND_CTORS(TElDHPublicKeyCrypto, SB_ALGORITHM_PK_DH, u"DH",
                                u"Diffie-Hellman keys; no key agreement in this build")
bool TElDHPublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_DH;
}

SELVARO_PUBLIC_VALUE_KIND_CTORS(TElElGamalPublicKeyCrypto, SB_ALGORITHM_PK_ELGAMAL, u"ElGamal",
                                u"ElGamal keys; no ElGamal computation in this build")
bool TElElGamalPublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_ELGAMAL;
}

SELVARO_PUBLIC_VALUE_KIND_CTORS(TElECDSAPublicKeyCrypto, SB_ALGORITHM_PK_EC, u"ECDSA",
                                u"EC keys and ECDSA signature identifiers; no ECDSA computation in this build")
bool TElECDSAPublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  // The extra tests look at the raw number, since normalising does not bring these ids to the EC
  // key code. For example 58 is accepted through the range 56 to 59, while 60 lies in no range and
  // depends on the first comparison alone.
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_EC || alg == SB_ALGORITHM_PK_ECDSA || alg == 0x7409 ||
         IsPlainECDSA(alg);
}

SELVARO_PUBLIC_VALUE_KIND_CTORS(TElGOST94PublicKeyCrypto, SB_ALGORITHM_PK_GOST_R3410_1994, u"GOST R 34.10-94",
                                u"GOST R 34.10-94 keys and signature identifiers; no GOST computation in this build")
bool TElGOST94PublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_GOST_R3410_1994;
}

SELVARO_PUBLIC_VALUE_KIND_CTORS(TElGOST2001PublicKeyCrypto, SB_ALGORITHM_PK_GOST_R3410_2001, u"GOST R 34.10-2001",
                                u"GOST R 34.10-2001 keys and signature identifiers; no GOST computation in this build")
bool TElGOST2001PublicKeyCrypto::SupportsAlgorithm(int32_t alg) {
  return NormalizeAlgorithmConstant(alg) == SB_ALGORITHM_PK_GOST_R3410_2001;
}

#undef SELVARO_PUBLIC_VALUE_KIND_CTORS

}  // namespace selvaro
